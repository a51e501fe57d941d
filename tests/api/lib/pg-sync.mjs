// A synchronous PostgreSQL client for the tests: psql's answer to `psql URL -At -c SQL` (the rows
// unaligned, "|" between fields, NULL as nothing, and the status of commands) without starting a
// process and a server backend for every query. One connection per database URL, kept open in a
// worker thread; the calling thread waits for the answer as it waited for psql. A cluster that
// asks for a password is left to psql itself.
import { Worker, MessageChannel, receiveMessageOnPort } from 'node:worker_threads';

// What the worker answers when the server wants a password: the caller runs psql instead.
export const NEEDS_PSQL = 'needs psql';

let worker;
let replies;
let signal;

function start() {
  const channel = new MessageChannel();
  signal = new Int32Array(new SharedArrayBuffer(4));
  worker = new Worker(new URL('./pg-sync-worker.mjs', import.meta.url), {
    workerData: { port: channel.port2, signal },
    transferList: [channel.port2],
  });
  // The connections close with the test process; they never keep it alive.
  worker.unref();
  replies = channel.port1;
}

// The output of `sql` on the database at `url`; throws as psql fails (ON_ERROR_STOP), with the
// server's message and the output of the statements before the failing one in `stdout`.
export function querySync(url, sql) {
  if (!worker) start();
  Atomics.store(signal, 0, 0);
  worker.postMessage({ url, sql });
  // The worker answers every query, also when its connection fails; a worker that died answers
  // nothing, and the wait ends with that. The wait goes on until the flag is set: the previous
  // answer's notify may come late and wake this one before its own answer is there.
  const deadline = Date.now() + 600000;
  while (Atomics.load(signal, 0) === 0) {
    const left = deadline - Date.now();
    if (left <= 0 || Atomics.wait(signal, 0, 0, left) === 'timed-out') {
      throw new Error(`no answer from the database for: ${sql}`);
    }
  }
  const { message } = receiveMessageOnPort(replies);
  if (message.error !== undefined) {
    const error = new Error(message.error);
    error.stdout = message.output;
    error.code = message.code;
    throw error;
  }
  return message.output;
}
