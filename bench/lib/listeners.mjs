// The connected users of a benchmark, in a child process of their own (see connectListeners in
// http.mjs): one socket.io client per token over WebSocket, counting the events named by
// BENCH_COUNT_EVENT (default "message:created") they receive. The tokens come as JSON from the
// file BENCH_TOKENS_FILE (a long list does not fit into one environment variable) or from
// BENCH_TOKENS. Reports {connected} once all have tried, and {received} when asked with "count".
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.NODE_PATH, 'x.js'));
const { io } = require('socket.io-client');
const tokens = JSON.parse(process.env.BENCH_TOKENS_FILE ? readFileSync(process.env.BENCH_TOKENS_FILE, 'utf8') : process.env.BENCH_TOKENS);
const event = process.env.BENCH_COUNT_EVENT || 'message:created';
let received = 0;
let connected = 0;
await Promise.all(
  tokens.map(
    (token) =>
      new Promise((resolve) => {
        const s = io(`${process.env.BENCH_BASE}/stream`, { auth: { token }, transports: ['websocket'], reconnection: false });
        s.on(event, () => received++);
        const t = setTimeout(resolve, 5000);
        s.once('connect', () => {
          connected++;
          clearTimeout(t);
          resolve();
        });
        s.once('connect_error', () => {
          clearTimeout(t);
          resolve();
        });
      }),
  ),
);
await new Promise((r) => setTimeout(r, 300));
process.send({ connected });
process.on('message', (m) => {
  if (m === 'count') process.send({ received });
});
