// A directory host on loopback: announcements and the identity checks of the announced addresses
// (peers played by listeners of the test, each on an origin of its own), the listing, icons,
// removal, joining a private server, pruning and a damaged directory.json; a server that hosts no
// directory; and a host that contacts no local address unless its settings allow it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { startServer, request, settingsFile } from './lib/harness.mjs';
import { sleep, until } from './lib/stream.mjs';

// The peers all listen on loopback, which only this setting lets the identity check contact.
const HOST_INI = settingsFile('[directory]\nhost = true\nlist = false\nallow_private_addresses = true\n');
const DISABLED = { code: 'DIRECTORY_DISABLED', message: 'Bu sunucu sunucu tarayıcısı dizini barındırmıyor.' };
const BAD_ANNOUNCE = { code: 'BAD_ANNOUNCE', message: 'Eksik ya da geçersiz duyuru (id, key, url).' };
const BAD_CODE = { code: 'BAD_CODE', message: 'Katılım kodu yanlış.', context: { safe: true } };
const LISTING_KEYS = ['id', 'name', 'description', 'iconUrl', 'access', 'version', 'members', 'online', 'live', 'url'];
const KEY = 'anahtar-0123456789';

let host;
let peer;
const peerServers = new Map();

const sha256 = (text) => createHash('sha256').update(text, 'utf8').digest('hex');
const post = (server, path, body, raw) => request(server, 'POST', path, raw !== undefined ? { raw } : { body });
const announce = (fields) => post(host, '/directory/announce', { key: KEY, name: fields.id, ...fields });
const listing = async (q) => (await request(host, 'GET', '/directory/servers' + (q === undefined ? '' : `?q=${encodeURIComponent(q)}`))).json.servers;
const listedIds = async (q) => (await listing(q)).map((s) => s.id);
const fileOf = (server = host) => join(server.dataDir, 'directory.json');
const stored = () => Object.fromEntries(JSON.parse(readFileSync(fileOf(), 'utf8')).map((e) => [e.id, e]));
// Peer `name` answers GET <peerUrl(name)>/instance as told: { status, body, contentType, headers,
// hold }; with "hold" the answer waits until release(name), at most 14 s. It records the paths
// it was asked for.
async function behave(name, behaviour) {
  let p = peerServers.get(name);
  if (!p) {
    p = { behaviour, held: [], asked: [] };
    p.server = http.createServer((req, res) => {
      p.asked.push(req.url);
      const b = p.behaviour;
      const answer = () => {
        res.writeHead(b.status ?? 200, { 'content-type': b.contentType ?? 'application/json', ...(b.headers ?? {}) });
        res.end(b.body);
      };
      if (req.url !== '/instance') {
        res.writeHead(404);
        res.end();
      } else if (b.hold) {
        const timer = setTimeout(answer, 14000);
        p.held.push(() => {
          clearTimeout(timer);
          answer();
        });
      } else {
        answer();
      }
    });
    await new Promise((resolve) => p.server.listen(0, '127.0.0.1', resolve));
    p.origin = `http://127.0.0.1:${p.server.address().port}`;
    peerServers.set(name, p);
  }
  p.behaviour = behaviour;
}
const peerUrl = (name) => peerServers.get(name).origin;
const release = (name) => peerServers.get(name).held.splice(0).forEach((go) => go());


before(async () => {
  host = await startServer({ ini: HOST_INI });
  peer = await startServer({ ini: settingsFile('[directory]\nlist = false\n') });
});
after(async () => {
  for (const p of peerServers.values()) {
    p.server.closeAllConnections();
    p.server.close();
  }
  await host?.stop();
  await peer?.stop();
});

test('a server that hosts no directory refuses the five routes, after reading a body', async () => {
  const routes = [['POST', '/directory/announce'], ['POST', '/directory/remove'], ['GET', '/directory/servers'],
    ['GET', '/directory/servers/abcdefgh/icon'], ['POST', '/directory/servers/abcdefgh/join']];
  for (const [method, path] of routes) {
    const r = await request(peer, method, path, method === 'POST' ? { body: { id: 'abcdefgh', key: KEY, url: 'http://x' } } : {});
    assert.equal(r.status, 404, path);
    assert.deepEqual(r.json, DISABLED, path);
    if (method === 'POST') {
      const bad = await post(peer, path, undefined, '{"id":');
      assert.equal(bad.status, 400, path);
      assert.equal(bad.json.error, 'Bad Request', path);
    }
  }
  for (const raw of ['', '{}', '[1]', '"text"']) {
    const r = await post(host, '/directory/announce', undefined, raw);
    assert.equal(r.status, 400, raw);
    assert.deepEqual(r.json, BAD_ANNOUNCE);
  }
  assert.equal((await post(host, '/directory/announce', undefined, '{"id":')).json.error, 'Bad Request');
});

test('identity checks: only a peer answering its own id is listed; failures are logged safely', async () => {
  await behave('ok', { body: JSON.stringify({ id: 'dogru-kimlik', name: 'x' }) });
  await behave('num', { body: '{"id":123}' });
  await behave('html', { body: '<html>dogru-kimlik</html>', contentType: 'text/html' });
  await behave('missing', { status: 404, body: '{"id":"eksik-kimlik"}' });
  await behave('target', { body: '{"id":"yonlenen-kimlik"}' });
  await behave('redirect', { status: 302, body: '', headers: { Location: `${peerUrl('target')}/instance` } });
  await behave('hang', { hold: true, body: '{"id":"bekleyen-kimlik"}' });
  const peers = [['ok', 'dogru-kimlik'], ['num', 'sayi-kimlik'], ['html', 'dogru-kimlik-2'],
    ['missing', 'eksik-kimlik\n2026-01-01 ERROR sahte'], ['redirect', 'yonlenen-kimlik'], ['hang', 'bekleyen-kimlik']];
  const started = Date.now();
  for (const [name, id] of peers) {
    const r = await announce({ id, url: `${peerUrl(name)}/` });
    assert.equal(r.status, 200, name);
    assert.equal(r.text, '{"ok":true}');
  }
  const warned = (name, id) => host.output().includes(`dizin: ${peerUrl(name)} doğrulanamadı (kimlik ${id})`);
  await until('the quick failures', () => ['num', 'html', 'redirect'].every((n) => warned(n, peers.find((p) => p[0] === n)[1])));
  // The redirect is not followed, and each check asks for the origin's /instance only.
  assert.deepEqual(peerServers.get('target').asked, []);
  assert.deepEqual([...new Set(peerServers.get('ok').asked)], ['/instance']);
  await until('the id escaped in the log', () => warned('missing', 'eksik-kimlik\\x0a2026-01-01 ERROR sahte'), 60000);
  assert.ok(!host.output().includes('\n2026-01-01 ERROR sahte'));
  assert.deepEqual(await listedIds(), ['dogru-kimlik']);
  const entry = stored()['dogru-kimlik'];
  assert.deepEqual([entry.verified, entry.verifiedUrl, entry.url], [true, peerUrl('ok'), peerUrl('ok')]);
  assert.equal(stored()['sayi-kimlik'].verified, false);
  assert.equal(stored()['sayi-kimlik'].verifiedUrl, peerUrl('num'));

  // The peer that never answers is given up after 10 s.
  await until('the hung check', () => warned('hang', 'bekleyen-kimlik'), 60000);
  assert.ok(Date.now() - started >= 9500, `${Date.now() - started} ms`);
  release('hang');
  assert.equal(stored()['bekleyen-kimlik'].verified, false);

  // Another id claiming the listed server's address is checked against that server's real id.
  await announce({ id: 'baska-kimlik', url: peerUrl('ok') });
  await until('the impostor check', () => warned('ok', 'baska-kimlik'));
  assert.deepEqual(await listedIds(), ['dogru-kimlik']);
});

test('keys own ids; a new announcement replaces the card and keeps its first sighting', async () => {
  await behave('owner', { body: '{"id":"sahipli-kimlik"}' });
  const icon = Buffer.from('küçük simge').toString('base64');
  await announce({ id: 'sahipli-kimlik', url: peerUrl('owner'), icon, iconType: 'image/gif', members: 4 });
  await until('the owner listed', async () => (await listedIds()).includes('sahipli-kimlik'));
  const first = stored()['sahipli-kimlik'];
  assert.equal(first.keyHash, sha256(KEY));
  assert.equal(first.icon, icon);

  const stolen = await announce({ id: 'sahipli-kimlik', key: 'baska-anahtar-0123', url: peerUrl('owner'), name: 'Sahte' });
  assert.equal(stolen.status, 403);
  assert.deepEqual(stolen.json, { code: 'BAD_KEY', message: 'Bu sunucu kimliği başka bir anahtarla kayıtlı.' });
  assert.deepEqual(stored()['sahipli-kimlik'], first);

  await sleep(1100);
  await announce({ id: '  sahipli-kimlik ', url: peerUrl('owner'), name: 'Yeni ad' });
  const second = stored()['sahipli-kimlik'];
  assert.equal(second.firstSeen, first.firstSeen);
  assert.ok(second.lastSeen > first.lastSeen);
  assert.deepEqual([second.name, second.icon, second.iconType, second.members, second.verified], ['Yeni ad', null, null, 0, true]);
  const [listed] = (await listing()).filter((s) => s.id === 'sahipli-kimlik');
  assert.deepEqual(Object.keys(listed), LISTING_KEYS);
  assert.deepEqual(listed, { id: 'sahipli-kimlik', name: 'Yeni ad', description: '', iconUrl: null, access: 'public', version: '',
    members: 0, online: 0, live: true, url: peerUrl('owner') });
});

test('icons, removal and joining a private server', async () => {
  await behave('priv', { body: '{"id":"gizli-kimlik"}' });
  await behave('pub', { body: '{"id":"acik/kimlik 1"}' });
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 1, 2, 3]);
  await announce({ id: 'gizli-kimlik', url: peerUrl('priv'), access: 'private', codeHash: sha256('gizli-kimlik:s3cret'),
    icon: png.toString('base64'), iconType: 'image/png' });
  await announce({ id: 'acik/kimlik 1', url: peerUrl('pub'), icon: '' });
  await announce({ id: 'dogrulanmamis', url: 'http://127.0.0.1:9', icon: 'aGk=', iconType: 'image/webp' });
  await until('both listed', async () => (await listedIds()).filter((id) => ['gizli-kimlik', 'acik/kimlik 1'].includes(id)).length === 2);
  const byId = Object.fromEntries((await listing()).map((s) => [s.id, s]));
  assert.equal(byId['gizli-kimlik'].url, null);
  assert.equal(byId['gizli-kimlik'].iconUrl, '/directory/servers/gizli-kimlik/icon');
  assert.equal(byId['acik/kimlik 1'].iconUrl, '/directory/servers/acik%2Fkimlik%201/icon');
  assert.equal(byId['acik/kimlik 1'].url, peerUrl('pub'));

  const icon = await request(host, 'GET', byId['gizli-kimlik'].iconUrl);
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get('content-type'), 'image/png');
  assert.equal(icon.headers.get('cache-control'), 'public, max-age=600');
  assert.deepEqual(Buffer.from(await (await fetch(host.url(byId['gizli-kimlik'].iconUrl))).arrayBuffer()), png);
  const empty = await request(host, 'GET', byId['acik/kimlik 1'].iconUrl);
  assert.deepEqual([empty.status, empty.text, empty.headers.get('content-type')], [200, '', 'image/png']);
  const unverified = await request(host, 'GET', '/directory/servers/dogrulanmamis/icon');
  assert.deepEqual([unverified.status, unverified.text, unverified.headers.get('content-type')], [200, 'hi', 'image/webp']);
  for (const id of ['yok-boyle-kimlik', 'sahipli-kimlik']) {
    const none = await request(host, 'GET', `/directory/servers/${id}/icon`);
    assert.deepEqual([none.status, none.text], [404, ''], id);
  }

  const join = (id, body) => post(host, `/directory/servers/${encodeURIComponent(id)}/join`, body);
  const answer = { url: peerUrl('priv'), name: 'gizli-kimlik' };
  assert.deepEqual((await join('gizli-kimlik', { code: ' s3cret\u00a0' })).json, answer);
  for (const body of [{ code: 'S3CRET' }, {}, { code: 5 }]) {
    const startedAt = Date.now();
    const r = await join('gizli-kimlik', body);
    assert.ok(Date.now() - startedAt >= 490, `${Date.now() - startedAt} ms`);
    assert.equal(r.status, 403);
    assert.deepEqual(r.json, BAD_CODE);
  }
  assert.deepEqual((await join('acik/kimlik 1', { code: 7 })).json, { url: peerUrl('pub'), name: 'acik/kimlik 1' });
  // Not found at once: set against a wrong code sent at the same moment, which is held.
  for (const id of ['dogrulanmamis', 'yok-boyle-kimlik']) {
    const order = [];
    const [r] = await Promise.all([
      join(id, { code: 'x' }).then((a) => (order.push('not found'), a)),
      join('gizli-kimlik', { code: 'x' }).then((a) => (order.push('wrong code'), a)),
    ]);
    assert.deepEqual([r.status, r.json], [404, { code: 'SERVER_NOT_FOUND', message: 'Sunucu bulunamadı.' }]);
    assert.deepEqual(order, ['not found', 'wrong code'], id);
  }

  const remove = (body) => post(host, '/directory/remove', body);
  for (const body of [{ id: 'gizli-kimlik', key: 'yanlis-anahtar-0000' }, { id: 'gizli-kimlik' }, []]) {
    assert.equal((await remove(body)).text, '{"ok":true}');
  }
  assert.ok((await listedIds()).includes('gizli-kimlik'));
  assert.equal((await remove({ id: 'dogrulanmamis', key: KEY })).text, '{"ok":true}');
  assert.equal((await remove({ id: 'gizli-kimlik', key: KEY })).text, '{"ok":true}');
  assert.equal((await remove({ id: 'gizli-kimlik', key: KEY })).text, '{"ok":true}');
  assert.ok(!(await listedIds()).includes('gizli-kimlik'));
  assert.equal(stored()['gizli-kimlik'], undefined);
  assert.equal(stored()['dogrulanmamis'], undefined);
});

test('listing: search, order, liveness and pruning of a stored file', async () => {
  const now = Math.floor(Date.now() / 1000);
  const card = (id, fields) => ({ id, keyHash: sha256(KEY), name: id, description: '', url: `http://127.0.0.1:9/${id}`, access: 'public',
    codeHash: null, version: '1', members: 0, online: 0, icon: null, iconType: null, firstSeen: now - 2000000, lastSeen: now - 10,
    verified: true, verifiedAt: now, verifiedUrl: `http://127.0.0.1:9/${id}`, ...fields });
  const cards = [
    card('eski', { lastSeen: now - 1209700 }),
    card('cok-eski', { lastSeen: now - 5000000, verified: false }),
    card('uykuda', { lastSeen: now - 1209000, online: 50 }),
    card('durgun', { lastSeen: now - 800, online: 90 }),
    card('beta', { name: 'Beta', description: 'İstanbul oyuncuları', online: 2 }),
    card('alpha', { name: 'alpha', online: 2 }),
    card('kalabalik', { name: 'Zeta', online: 2, members: 9 }),
    card('gizli', { verified: false, online: 99 }),
  ];
  writeFileSync(fileOf(), JSON.stringify(cards, null, 2));
  await host.restart();

  const before = statSync(fileOf()).mtimeMs;
  const servers = await listing();
  assert.deepEqual(servers.map((s) => s.id), ['kalabalik', 'alpha', 'beta', 'durgun', 'uykuda']);
  assert.deepEqual(servers.map((s) => s.live), [true, true, true, false, false]);
  const rewritten = readFileSync(fileOf(), 'utf8');
  assert.deepEqual(JSON.parse(rewritten).map((e) => e.id).sort(), ['alpha', 'beta', 'durgun', 'gizli', 'kalabalik', 'uykuda']);
  assert.ok(!rewritten.endsWith('\n'));
  assert.ok(!existsSync(fileOf() + '.tmp'));
  const once = statSync(fileOf()).mtimeMs;
  assert.ok(once >= before);
  await sleep(50);
  await listing();
  assert.equal(statSync(fileOf()).mtimeMs, once, 'a listing that prunes nothing writes nothing');
  assert.equal(readFileSync(fileOf(), 'utf8'), rewritten);

  for (const [q, ids] of [['   ', ['kalabalik', 'alpha', 'beta', 'durgun', 'uykuda']], ['ALP', ['alpha']], ['istanbul', []],
    ['İstanbul', ['beta']], ['oyuncu', ['beta']], ['gizli', []]]) {
    assert.deepEqual(await listedIds(q), ids, q);
  }
});

test('a damaged directory.json: an empty start, the file kept aside and never overwritten', async () => {
  const damaged = readFileSync(fileOf(), 'utf8').replace('"version": "1"', '"version": "1", "version": "2"');
  writeFileSync(fileOf(), damaged);
  await host.restart();
  assert.deepEqual(await listing(), []);
  await host.logged(/directory\.json okunamadı \(duplicate key/);
  assert.equal(readFileSync(fileOf(), 'utf8'), damaged);
  const aside = () => readdirSync(host.dataDir).filter((f) => f.startsWith('directory.json.unreadable-'));
  assert.deepEqual(aside(), []);

  await announce({ id: 'yeni-kimlik', url: 'http://127.0.0.1:9' });
  await announce({ id: 'yeni-kimlik', url: 'http://127.0.0.1:9' });
  assert.equal(aside().length, 1);
  assert.match(aside()[0], /^directory\.json\.unreadable-\d{10}$/);
  assert.equal(readFileSync(join(host.dataDir, aside()[0]), 'utf8'), damaged);
  assert.deepEqual(Object.keys(stored()), ['yeni-kimlik']);
});

test('a host without allow_private_addresses contacts no local address; only origins are announced', async () => {
  const strict = await startServer({ ini: settingsFile('[directory]\nhost = true\nlist = false\n') });
  try {
    await behave('local', { body: '{"id":"yerel-kimlik"}' });
    const port = new URL(peerUrl('local')).port;
    const send = (fields) => post(strict, '/directory/announce', { key: KEY, ...fields });
    // Forms that would steer the check to another host or path than the origin's /instance.
    for (const url of [`${peerUrl('local')}/?x=`, `${peerUrl('local')}#`, `${peerUrl('local')}/yol`,
      `http://127.0.0.1:${port}@peer.example`, `http://u@127.0.0.1:${port}`, `http://127.1:${port}`]) {
      const r = await send({ id: 'sekiz-kimlik', url });
      assert.deepEqual([r.status, r.json], [400, BAD_ANNOUNCE], url);
    }
    // The local listener would confirm the id, yet it is never asked and the check fails.
    for (const url of [peerUrl('local'), `http://localhost:${port}`, `http://[::ffff:127.0.0.1]:${port}`]) {
      const r = await send({ id: 'yerel-kimlik', url });
      assert.deepEqual([r.status, r.text], [200, '{"ok":true}'], url);
      await until(`the refused check of ${url}`, () => strict.output().includes(`dizin: ${url} doğrulanamadı (kimlik yerel-kimlik)`));
      const entry = JSON.parse(readFileSync(fileOf(strict), 'utf8')).find((e) => e.id === 'yerel-kimlik');
      assert.deepEqual([entry.verified, entry.verifiedUrl], [false, url]);
    }
    assert.deepEqual(peerServers.get('local').asked, []);
    assert.deepEqual((await request(strict, 'GET', '/directory/servers')).json.servers, []);
    // The host that allows it confirms the same listener.
    await post(host, '/directory/announce', { key: KEY, id: 'yerel-kimlik', url: peerUrl('local') });
    await until('the allowed check', async () => (await listedIds()).includes('yerel-kimlik'));
    assert.deepEqual([...new Set(peerServers.get('local').asked)], ['/instance']);
  } finally {
    await strict.stop();
  }
});
