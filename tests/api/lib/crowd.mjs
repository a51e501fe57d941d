// A crowd of "/stream" sockets opened all at once from a few worker threads. In a burst every
// socket decodes the presence notices of all the others; in one event loop that work stalls the
// loop for long stretches, and socket.io-client, whose heartbeat timer runs before the socket is
// read again, closes sockets whose join answer and pings the server did send in time. Shared out
// over threads, the client keeps up with what it asked for.
import { Worker } from 'node:worker_threads';
import { CONNECT_TIMEOUT } from './stream.mjs';

const THREADS = 4;

// Opens a socket for each of `tokens` and settles when all have joined; fails with the reason of
// the first that could not. `alive()` fails once a socket was dropped before close(); close()
// closes them all at once and settles when every thread has.
export async function crowd(server, tokens) {
  const parts = Array.from({ length: THREADS }, () => []);
  tokens.forEach((t, i) => parts[i % THREADS].push(t));
  let dropped = null;
  const threads = parts
    .filter((p) => p.length)
    .map((part) => {
      const worker = new Worker(new URL('./crowd-worker.mjs', import.meta.url), {
        workerData: { base: server.base, tokens: part, timeout: CONNECT_TIMEOUT },
      });
      // A test that fails leaves its crowd behind: the threads do not keep the process alive.
      worker.unref();
      const next = (type) =>
        new Promise((resolve, reject) => {
          const on = (m) => {
            if (m.type === type) return done(resolve);
            if (m.type === 'failed') done(() => reject(new Error(m.reason)));
          };
          const gone = (err) => done(() => reject(err ?? new Error('a crowd thread ended early')));
          const done = (settle) => {
            worker.off('message', on);
            worker.off('error', gone);
            worker.off('exit', exited);
            settle();
          };
          // A thread ends by itself only once it has closed its sockets.
          const exited = () => (type === 'closed' ? done(resolve) : gone());
          worker.on('message', on);
          worker.once('error', gone);
          worker.once('exit', exited);
        });
      worker.on('message', (m) => {
        if (m.type === 'dropped') dropped ??= m.reason;
      });
      return { worker, joined: next('joined'), next };
    });
  try {
    await Promise.all(threads.map((t) => t.joined));
  } catch (err) {
    await Promise.all(threads.map((t) => t.worker.terminate()));
    throw err;
  }
  return {
    alive() {
      if (dropped) throw new Error(dropped);
      return true;
    },
    async close() {
      await Promise.all(
        threads.map((t) => {
          const closed = t.next('closed');
          t.worker.postMessage('close');
          return closed;
        }),
      );
    },
  };
}
