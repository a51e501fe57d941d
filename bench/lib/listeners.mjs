// Connected users of a benchmark, in a child process of their own so that their event handling
// does not slow the clients that measure: one socket.io client per token of BENCH_TOKENS (a JSON
// list, or in the file BENCH_TOKENS_FILE when that is set: long lists do not fit one variable) over
// WebSocket to BENCH_BASE, counting the events named BENCH_EVENT. Reports {connected} once all
// have tried; answers "count" with {received}; after {arm: n} it answers {armed} and reports
// {done} as soon as n more events have arrived.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const require = createRequire(join(process.env.NODE_PATH, 'x.js'));
const { io } = require('socket.io-client');
const { BENCH_TOKENS, BENCH_TOKENS_FILE } = process.env;
const tokens = JSON.parse(BENCH_TOKENS_FILE ? readFileSync(BENCH_TOKENS_FILE, 'utf8') : BENCH_TOKENS);
const event = process.env.BENCH_EVENT;
let connected = 0;
let received = 0;
let left = Infinity;
const sockets = [];
await Promise.all(
  tokens.map(
    (token) =>
      new Promise((resolve) => {
        const s = io(`${process.env.BENCH_BASE}/stream`, { auth: { token }, transports: ['websocket'], reconnection: false });
        sockets.push(s);
        s.on(event, () => {
          received++;
          if (--left === 0) process.send({ done: true });
        });
        const t = setTimeout(resolve, 10000);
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
  if (m?.arm) {
    left = m.arm;
    process.send({ armed: true });
  }
});
