// Two servers on loopback meet through the directory: S announces itself to the host H, which
// confirms its identity, lists it, serves its icon, guards its private code and drops its card.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import net from 'node:net';
import { startServer, request, settingsFile } from './lib/harness.mjs';
import { sleep, until } from './lib/stream.mjs';

const S_ID = 'duyuran-sunucu-1';
const S_KEY = 'duyuran-anahtari-0123456789';
const ENTRY_KEYS = ['id', 'keyHash', 'name', 'description', 'url', 'access', 'codeHash', 'version', 'members', 'online', 'icon',
  'iconType', 'firstSeen', 'lastSeen', 'verified', 'verifiedAt', 'verifiedUrl'];
const LISTING_KEYS = ['id', 'name', 'description', 'iconUrl', 'access', 'version', 'members', 'online', 'live', 'url'];

let h;
let s;
// S's public address: a port this test holds from before S starts (S's settings file names it),
// passed on to the port S names once it has started.
let front;
let sPublic;

const python = (code) => execFileSync('python3', ['-c', code], { encoding: 'utf8' });
// A 600 x 300 RGB PNG written with Python's zlib.
const PNG = Buffer.from(python(`
import base64, struct, zlib
w, h = 600, 300
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)
rows = b''.join(b'\\x00' + bytes(v for x in range(w) for v in (x * 255 // w, y * 255 // h, 128)) for y in range(h))
png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')
print(base64.b64encode(png).decode())
`).trim(), 'base64');

const ini = ({ port, access = 'public', code = '', list = 'true' }) => `[server]\nname = Duyuran\ndescription = İki sunucu\n`
  + `public_url = http://127.0.0.1:${port}\nicon = icon.png\naccess = ${access}\naccess_code = ${code}\n`
  + `[directory]\nlist = ${list}\nurl = ${h.base}\n[identity]\nid = ${S_ID}\nkey = ${S_KEY}\n`;
const edit = (fields) => writeFileSync(join(s.dataDir, 'kovra-server.ini'), ini({ port: front.address().port, ...fields }));
const servers = async () => (await request(h, 'GET', '/directory/servers')).json.servers;
const hostFile = () => readFileSync(join(h.dataDir, 'directory.json'), 'utf8');


before(async () => {
  // Both servers are on loopback, which only this setting lets the identity check contact.
  h = await startServer({ ini: settingsFile('[directory]\nhost = true\nlist = false\nallow_private_addresses = true\n') });
  front = net.createServer((socket) => {
    if (!s) return socket.destroy();
    const to = net.connect(s.port, '127.0.0.1');
    socket.pipe(to).pipe(socket);
    socket.on('error', () => to.destroy());
    to.on('error', () => socket.destroy());
  });
  await new Promise((resolve) => front.listen(0, '127.0.0.1', resolve));
  sPublic = `http://127.0.0.1:${front.address().port}`;
  s = await startServer({ ini: ini({ port: front.address().port }), files: { 'icon.png': PNG } });
});
after(async () => {
  front?.close();
  await s?.stop();
  await h?.stop();
});

test('S is confirmed and listed, with its icon scaled down', async () => {
  const [listed] = await until('S listed', async () => (await servers()).length === 1 && servers(), 60000);
  const instance = (await request(s, 'GET', '/instance')).json;
  assert.deepEqual(Object.keys(listed), LISTING_KEYS);
  assert.deepEqual(listed, { id: instance.id, name: 'Duyuran', description: 'İki sunucu', iconUrl: `/directory/servers/${S_ID}/icon`,
    access: 'public', version: instance.version, members: 0, online: 0, live: true, url: sPublic });
  assert.equal(instance.id, S_ID);

  const text = hostFile();
  assert.ok(!text.endsWith('\n'));
  assert.ok(!existsSync(join(h.dataDir, 'directory.json.tmp')));
  const [entry] = JSON.parse(text);
  assert.deepEqual(Object.keys(entry), ENTRY_KEYS);
  assert.equal(entry.keyHash, python(`import hashlib; print(hashlib.sha256(${JSON.stringify(S_KEY)}.encode()).hexdigest())`).trim());
  assert.deepEqual([entry.verified, entry.verifiedUrl, entry.codeHash, entry.iconType], [true, sPublic, null, 'image/png']);

  const icon = await fetch(h.url(listed.iconUrl));
  assert.equal(icon.status, 200);
  assert.equal(icon.headers.get('content-type'), 'image/png');
  const bytes = Buffer.from(await icon.arrayBuffer());
  assert.equal(bytes.subarray(12, 16).toString('latin1'), 'IHDR');
  assert.deepEqual([bytes.readUInt32BE(16), bytes.readUInt32BE(20)], [256, 128]);
});

test('a private S hides its address and hands it out for its code only', async () => {
  edit({ access: 'private', code: ' s3cret ' });
  const [listed] = await until('S private', async () => {
    const list = await servers();
    return list.length === 1 && list[0].access === 'private' && list;
  }, 60000);
  assert.equal(listed.url, null);
  const [entry] = JSON.parse(hostFile());
  assert.equal(entry.codeHash, python(`import hashlib; print(hashlib.sha256(b'${S_ID}:s3cret').hexdigest())`).trim());

  const join = (body) => request(h, 'POST', `/directory/servers/${S_ID}/join`, { body });
  assert.deepEqual((await join({ code: 's3cret' })).json, { url: sPublic, name: 'Duyuran' });
  for (const body of [{ code: 'S3CRET' }, {}]) {
    const started = Date.now();
    const r = await join(body);
    assert.ok(Date.now() - started >= 490, `${Date.now() - started} ms`);
    assert.equal(r.status, 403);
    assert.equal(r.json.code, 'BAD_CODE');
  }
});

test('the listing survives a restart of H; S switching listing off drops its card', async () => {
  await h.restart();
  assert.deepEqual((await servers()).map((e) => e.id), [S_ID]);
  edit({ access: 'private', code: ' s3cret ', list: 'false' });
  await until('S removed', async () => (await servers()).length === 0, 60000);
  assert.equal(hostFile(), '[]');
});
