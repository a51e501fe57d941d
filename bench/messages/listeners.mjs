// The connected members of the benchmark: one socket.io client per token over WebSocket, counting
// the "message:created" events they receive. Reports {connected} once all have tried, and
// {received} when asked with "count".
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(join(process.env.NODE_PATH, 'x.js'));
const { io } = require('socket.io-client');
const tokens = JSON.parse(process.env.BENCH_TOKENS);
let received = 0;
let connected = 0;
await Promise.all(
  tokens.map(
    (token) =>
      new Promise((resolve) => {
        const s = io(`${process.env.BENCH_BASE}/stream`, { auth: { token }, transports: ['websocket'], reconnection: false });
        s.on('message:created', () => received++);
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
