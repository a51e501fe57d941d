// One thread's share of a crowd (crowd.mjs): opens a "/stream" socket for each token at once and
// reports to the parent when all have joined, when one fails to join, when a joined one is
// dropped, and when, told to, it has closed them all. The sockets keep nothing they receive.
import { parentPort, workerData } from 'node:worker_threads';
import { io } from 'socket.io-client';

const { base, tokens, timeout } = workerData;
let closing = false;
let waiting = tokens.length;
const sockets = tokens.map((token) => {
  const socket = io(`${base}/stream`, { auth: { token }, transports: ['websocket'], reconnection: false, forceNew: true, timeout });
  let joined = false;
  socket.once('connect', () => {
    joined = true;
    if (--waiting === 0) parentPort.postMessage({ type: 'joined' });
  });
  socket.once('connect_error', (err) => parentPort.postMessage({ type: 'failed', reason: `a connect was refused: ${err.message}` }));
  socket.on('disconnect', (reason) => {
    if (closing) return;
    const why = reason === 'ping timeout' ? 'heartbeat expired' : reason;
    parentPort.postMessage(
      joined
        ? { type: 'dropped', reason: `a socket of the crowd was dropped: ${why}` }
        : { type: 'failed', reason: `the connection closed before it joined /stream: ${reason}` },
    );
  });
  return socket;
});

parentPort.on('message', (m) => {
  if (m !== 'close') return;
  closing = true;
  for (const s of sockets) s.close();
  parentPort.postMessage({ type: 'closed' });
  parentPort.close();
});
