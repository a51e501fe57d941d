// Connected members of the cluster benchmark: bare "/stream" WebSocket clients (bench/lib/ws.mjs)
// in child processes of their own, counting the "message:created" packets they receive.
//
//   const group = socketGroup(base, tokens, processes);
//   await group.ready;                 // resolves to the number of sockets that failed to connect
//   const done = group.arm(n);         // resolves once every child has n more packets in all of
//                                      // its sockets, to the wall-clock ms of the last one
//   await group.count();               // packets received so far
//   await group.settle();              // until the packets stop coming
//   group.close();
import { fork } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { childMessage, now } from '../lib/load.mjs';
import { eventName, streamClientsInWaves } from '../lib/ws.mjs';

function child() {
  const { base, file } = JSON.parse(process.env.BENCH_CLUSTER_SOCKETS);
  const tokens = JSON.parse(readFileSync(file, 'utf8'));
  const sockets = [];
  let received = 0;
  let frames = 0;
  let target = Infinity;
  const onEvent = (data) => {
    frames++;
    if (eventName(data) !== 'message:created') return;
    if (++received === target) {
      target = Infinity;
      process.send({ type: 'done', at: now() });
    }
  };
  process.on('message', (m) => {
    if (m.type === 'arm') {
      target = received + m.per * sockets.length;
      process.send({ type: 'armed' });
    }
    if (m.type === 'count') process.send({ type: 'count', received, frames, target, sockets: sockets.length });
  });
  streamClientsInWaves(base, tokens, { onEvent }, sockets).then((failed) => process.send({ type: 'ready', failed }));
}

export function socketGroup(base, tokens, processes = 2) {
  const per = Math.ceil(tokens.length / processes);
  // The tokens go through files: a long list does not fit one environment variable.
  const children = Array.from({ length: processes }, (_, k) => {
    const file = join(process.env.BENCH_WORK, `sockets-${randomBytes(4).toString('hex')}.json`);
    writeFileSync(file, JSON.stringify(tokens.slice(k * per, (k + 1) * per)));
    return fork(fileURLToPath(import.meta.url), [], { env: { ...process.env, BENCH_CLUSTER_SOCKETS: JSON.stringify({ base, file }) } });
  });
  process.on('exit', () => children.forEach((c) => c.kill('SIGKILL')));
  const ready = Promise.all(children.map((c) => childMessage(c, 'ready'))).then((all) => all.reduce((a, m) => a + m.failed, 0));
  return {
    ready,
    // `perSocket` more packets on every socket of the group.
    async arm(perSocket) {
      const done = children.map((c) => childMessage(c, 'done'));
      await Promise.all(children.map((c) => {
        const armed = childMessage(c, 'armed');
        c.send({ type: 'arm', per: perSocket });
        return armed;
      }));
      return { done: Promise.all(done).then((all) => Math.max(...all.map((m) => m.at))) };
    },
    async count() {
      const all = await Promise.all(children.map((c) => {
        const r = childMessage(c, 'count');
        c.send({ type: 'count' });
        return r;
      }));
      return { received: all.reduce((a, m) => a + m.received, 0), frames: all.reduce((a, m) => a + m.frames, 0), children: all };
    },
    // Until no packet came for `quietMs`: the presence announcements of many connects take a while.
    async settle(quietMs = 1000) {
      let before = -1;
      for (;;) {
        const { frames } = await this.count();
        if (frames === before) return;
        before = frames;
        await new Promise((r) => setTimeout(r, quietMs));
      }
    },
    close: () => children.forEach((c) => c.kill('SIGKILL')),
  };
}

if (process.env.BENCH_CLUSTER_SOCKETS) child();
