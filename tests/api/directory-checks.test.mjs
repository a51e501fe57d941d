// The identity checks of a directory host wait for announced addresses on threads of their own:
// on a host limited to two processors, a dozen announced servers that accept and never answer
// leave its sign-ins as quick as they were, the checks of one address run one at a time, a check
// already waiting stands for the same announcement again, and what waits beyond the queue is
// logged and left unverified.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { join } from 'node:path';
import { startServer, request, settingsFile, tablePort, tcpSocketsOf } from './lib/harness.mjs';
import { registerUser, PASSWORD } from './lib/users.mjs';
import { until } from './lib/stream.mjs';
import { alongside, twoProcessors } from './lib/measure.mjs';

const HOST_INI = settingsFile('[directory]\nhost = true\nlist = false\nallow_private_addresses = true\n');
const KEY = 'anahtar-0123456789';
const SILENT = 12;

// A loopback listener that accepts and never answers; it counts the connections it holds and the
// most it held at once. A connection counts until its end comes in: the host's next check
// connects only after it closed the one before, but a socket's "close" event may come after the
// next connection's (it waits for a later turn of the event loop), and would count both at once.
async function silentPeer() {
  const p = { sockets: new Set(), accepted: 0, most: 0 };
  p.server = net.createServer((socket) => {
    p.accepted += 1;
    p.sockets.add(socket);
    p.most = Math.max(p.most, p.sockets.size);
    const gone = () => p.sockets.delete(socket);
    socket.on('error', () => {});
    socket.on('end', gone);
    socket.on('close', gone);
    socket.resume(); // reads (and drops) the request, so that its end is seen as it comes
  });
  await new Promise((resolve) => p.server.listen(0, '127.0.0.1', resolve));
  p.url = `http://127.0.0.1:${p.server.address().port}`;
  p.close = () => {
    p.server.close();
    for (const s of p.sockets) s.destroy();
  };
  return p;
}

const peers = [];
let host;
after(async () => {
  for (const p of peers) p.close();
  await host?.stop();
});

test('a dozen silent announced servers hold no sign-in; their checks queue on their own', async () => {
  host = await startServer({ ini: HOST_INI, launcher: ['taskset', '-c', twoProcessors().join(',')] });
  await registerUser(host, { username: 'giris' });
  const login = async () => {
    const t0 = performance.now();
    const r = await request(host, 'POST', '/auth/login', { body: { identifier: 'giris', password: PASSWORD } });
    assert.equal(r.status, 201, r.text);
    return performance.now() - t0;
  };
  await login();
  const idle = [await login(), await login(), await login()];

  for (let i = 0; i < SILENT + 1; i++) peers.push(await silentPeer());
  const announce = async (id, url) => {
    const r = await request(host, 'POST', '/directory/announce', { body: { id, key: KEY, name: id, url } });
    assert.equal(r.status, 200, r.text);
    assert.equal(r.text, '{"ok":true}');
  };
  const ids = peers.slice(0, SILENT).map((_, i) => `sessiz-sunucu-${i}`);
  for (let i = 0; i < SILENT; i++) await announce(ids[i], peers[i].url);
  // The same announcement again while its check waits or runs, and another id at the first address.
  await announce(ids[0], peers[0].url);
  await announce(ids[0], peers[0].url);
  await announce('ayni-adres-baska', peers[0].url);
  const connected = () => peers.reduce((n, p) => n + p.sockets.size, 0);
  // The host's established connections to the peers: sockets of the host process, in the
  // kernel's TCP table with a peer's address at their far end.
  const peerEnds = new Set(peers.map((p) => `0100007F:${tablePort(p.server.address().port)}`));
  const hostConnections = () => tcpSocketsOf(host.child.pid)
    .filter((s) => s.state === '01' && peerEnds.has(s.remote)).map((s) => [s.local, s.remote]);
  await until('the first checks connect', () => connected() > 0);

  const warned = (url, id) => host.output().includes(`dizin: ${url} doğrulanamadı (kimlik ${id})`);
  const anyDone = () => ids.some((id, i) => warned(peers[i].url, id));
  // Sign-ins begun while every check of the twelve still waits (none has reached its own
  // time-out); on a slow machine the checks may time out before all three have begun.
  const during = [];
  for (let i = 0; i < 3 && (i === 0 || !anyDone()); i++) {
    assert.ok(!anyDone(), host.output());
    during.push(await login());
  }
  const detail = JSON.stringify({ idle, during });
  assert.ok(alongside(during, idle), detail);

  // More announcements than may wait: the rest are logged and left unverified.
  const flood = Array.from({ length: 40 }, (_, i) => `sira-sunucusu-${i}`);
  for (const id of flood) await announce(id, peers[SILENT].url);
  const full = (id) => host.output().includes(`dizin: ${peers[SILENT].url} denetlenmedi, denetim sırası dolu (kimlik ${id})`);
  await until('a full queue logged', () => full(flood.at(-1))).catch((e) => {
    throw new Error(`${e.message}; the host's log ends:\n${host.output().slice(-4000)}`);
  });
  const refused = flood.filter(full);
  // Checks run two at a time, one per address. Counted on the host's side, in the kernel's TCP
  // table: the peers' own count may still hold a connection whose end is yet to be read beside
  // the next one.
  const held = hostConnections();
  assert.ok(held.length <= 2, `the host's connections to the peers: ${JSON.stringify(held)}; the peers count ${connected()}`);
  for (const p of peers) assert.ok(p.most <= 1, JSON.stringify(peers.map((x) => x.most)));

  // The silent servers go away: every queued check of the twelve runs and fails at once.
  for (const p of peers) p.close();
  await until('the twelve checks', () => ids.every((id, i) => warned(peers[i].url, id)), 60000);
  const stored = Object.fromEntries(JSON.parse(readFileSync(join(host.dataDir, 'directory.json'), 'utf8')).map((e) => [e.id, e]));
  for (const id of ids) assert.deepEqual([stored[id].verified, stored[id].verifiedAt > 0], [false, true], id);
  for (const id of refused) assert.deepEqual([stored[id].verified, stored[id].verifiedAt], [false, 0], id);
  // The first address answered one check of each id at most.
  assert.ok(peers[0].accepted <= 2, String(peers[0].accepted));
});
