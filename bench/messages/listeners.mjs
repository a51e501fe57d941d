// Connected members of the message benchmarks: "/stream" clients (bare WebSocket, bench/lib/ws.mjs)
// in child processes of their own, so that their event handling does not slow the clients that
// measure. Each child takes its tokens from the tokens file (one a line) and counts the events it
// receives by name, keeping the packet length of the last one of each name.
//
//   const pool = listenerPool(base, tokensFile, processes[, cpus]);   // cpus: a taskset list for the children
//   await pool.add(from, count);      // connects the tokens of those lines, spread over the children
//   await pool.drop();                // closes them all
//   await pool.counts();              // { connected, frames, events: { name: count }, bytes: { name: length } }
//   pool.close();
import { fileURLToPath } from 'node:url';
import { childPool, readTokens } from '../lib/load.mjs';
import { eventName, streamClientsInWaves } from '../lib/ws.mjs';

function child() {
  const { base, file } = JSON.parse(process.env.BENCH_LISTENER);
  const sockets = [];
  const events = {};
  const bytes = {};
  let frames = 0;
  const onEvent = (data) => {
    frames++;
    const name = eventName(data);
    if (!name) return;
    events[name] = (events[name] ?? 0) + 1;
    bytes[name] = data.length;
  };
  process.on('message', async (m) => {
    if (m.type === 'add') {
      const failed = await streamClientsInWaves(base, readTokens(file, m.from, m.count), { onEvent }, sockets);
      process.send({ type: 'added', failed });
    }
    if (m.type === 'drop') {
      for (const ws of sockets.splice(0)) ws.close();
      process.send({ type: 'dropped' });
    }
    if (m.type === 'count') process.send({ type: 'count', connected: sockets.length, frames, events, bytes });
  });
  process.send({ type: 'started' });
}

export function listenerPool(base, file, processes = 4, cpus = undefined) {
  const { children, reply, started } =
    childPool(fileURLToPath(import.meta.url), { BENCH_LISTENER: JSON.stringify({ base, file }) }, processes, cpus);
  return {
    // Connects the tokens of lines from..from+count-1; resolves to the number that failed.
    async add(from, count) {
      await started;
      const per = Math.ceil(count / children.length);
      const replies = children.map((c, k) => {
        const n = Math.max(0, Math.min(per, count - k * per));
        const r = reply(c, 'added');
        c.send({ type: 'add', from: from + k * per, count: n });
        return r;
      });
      return (await Promise.all(replies)).reduce((a, m) => a + m.failed, 0);
    },
    // Closes every connection of the children.
    async drop() {
      await started;
      await Promise.all(children.map((c) => {
        const r = reply(c, 'dropped');
        c.send({ type: 'drop' });
        return r;
      }));
    },
    async counts() {
      const all = await Promise.all(children.map((c) => {
        const r = reply(c, 'count');
        c.send({ type: 'count' });
        return r;
      }));
      const events = {};
      const bytes = {};
      for (const m of all) for (const [k, v] of Object.entries(m.events)) events[k] = (events[k] ?? 0) + v;
      for (const m of all) Object.assign(bytes, m.bytes);
      return { connected: all.reduce((a, m) => a + m.connected, 0), frames: all.reduce((a, m) => a + m.frames, 0), events, bytes };
    },
    close: () => children.forEach((c) => c.kill('SIGKILL')),
  };
}

if (process.env.BENCH_LISTENER) child();
