// Non-blocking event handlers, which run on the connection's I/O thread: their order against the
// pooled handlers of the same socket, their acknowledgements and their error boundary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, connect } from './lib.mjs';

const TRANSPORTS = { polling: ['polling'], websocket: ['websocket'] };

let host;
let hostLog = '';
before(async () => {
  // One worker: a handler that sleeps holds the whole pool.
  host = await startHost(['--worker-threads', '1', '--ack-timeout', '300']);
  host.child.stdout.on('data', (d) => (hostLog += d));
});
after(() => host.stop());

// Collects the next `n` "message-back" events of a socket.
function backs(socket, n) {
  const seen = [];
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`only ${JSON.stringify(seen)} of ${n} arrived`)), 30000);
    socket.on('message-back', (v) => {
      seen.push(v);
      if (seen.length === n) {
        clearTimeout(timer);
        resolve(seen);
      }
    });
  });
}

for (const [name, transports] of Object.entries(TRANSPORTS)) {
  test(`non-blocking events keep their place among pooled ones of the socket (${name})`, async () => {
    const s = await connect(host.url, { transports });
    try {
      const all = backs(s, 7);
      // A pooled handler that is slow to emit, then events of both kinds behind it, then (once
      // those are done) one that finds nothing queued and runs at once.
      s.emit('test:slow-message', 150, 'p1');
      s.emit('inline:message', 'i1');
      s.emit('message', 'p2');
      s.emit('inline:message', 'i2');
      s.emit('inline:message', 'i3');
      s.emit('message', 'p3');
      assert.equal(await s.timeout(30000).emitWithAck('message-with-ack', 'sync'), 'sync');
      s.emit('inline:message', 'i4');
      assert.deepEqual(await all, ['p1', 'i1', 'p2', 'i2', 'i3', 'p3', 'i4']);
    } finally {
      s.disconnect();
    }
  });
}

test('a non-blocking handler does not wait for the worker pool, and acknowledges', async () => {
  const busy = await connect(host.url, { transports: ['websocket'] });
  const other = await connect(host.url, { transports: ['websocket'] });
  try {
    // The only worker sleeps for a second; the acknowledgement queued behind it comes after.
    busy.emit('test:sleep', 1000);
    const order = [];
    const pooled = busy.timeout(30000).emitWithAck('message-with-ack', 'pooled').then((v) => order.push(v));
    await new Promise((r) => setTimeout(r, 100));
    const inline = await new Promise((resolve) => other.emit('inline:message', 'x', { y: [1, null] }, (...r) => resolve(r)));
    order.push('inline');
    assert.deepEqual(inline, ['x', { y: [1, null] }]);
    await pooled;
    // Had it waited for the sleeping worker, it would have come after the acknowledgement queued
    // there before it.
    assert.deepEqual(order, ['inline', 'pooled'], 'the acknowledgement waited for the sleeping worker');
  } finally {
    busy.disconnect();
    other.disconnect();
  }
});

for (const [name, transports] of Object.entries(TRANSPORTS)) {
  test(`a non-blocking handler that throws is logged; the socket goes on (${name})`, async () => {
    const s = await connect(host.url, { transports });
    try {
      // The failed handler sends no acknowledgement: the client's wait times out.
      await assert.rejects(s.timeout(300).emitWithAck('inline:throw'));
      assert.equal(await s.timeout(30000).emitWithAck('inline:message', 'after'), 'after');
      assert.equal(await s.timeout(30000).emitWithAck('message-with-ack', 'pooled after'), 'pooled after');
      assert.match(hostLog, /event handler failed.*inline handler failed/);
      assert.ok(s.connected);
    } finally {
      s.disconnect();
    }
  });
}
