// POST /uploads: the data URL forms, the lenient Base64 reading, the display name and the declared
// type, the size limits, the stored file with its metadata file, what a refusal leaves, and the
// start that removes what failed uploads left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import http from 'node:http';
import http2 from 'node:http2';
import { readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { validate as isUuid, version as uuidVersion } from 'uuid';
import { request } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { signAccessToken, userInsert } from './lib/users.mjs';

const server = serverPerFile();
const uploader = randomUUID();
let uploaderStored = false;
const auth = () => {
  if (!uploaderStored) {
    server.sql(userInsert({ id: uploader, email: 'yukleyen@example.test', username: 'yukleyen', displayName: 'Yükleyen' }));
    uploaderStored = true;
  }
  return { authorization: `Bearer ${signAccessToken(server.env.JWT_ACCESS_SECRET, uploader)}` };
};
const dir = () => server.env.KOVRA_UPLOAD_DIR;
const files = () => {
  try {
    return readdirSync(dir()).sort();
  } catch {
    return [];
  }
};
const INVALID_FILE = { code: 'INVALID_FILE', message: 'Dosya verisi geçersiz.' };
const FILE_SIZE = { code: 'FILE_SIZE', message: 'Dosya 250 MB sınırını aşıyor.' };
const ABC = 'data:;base64,QUJD';

const upload = (body) => request(server, 'POST', '/uploads', { body, headers: auth() });

// The stored name of an answer's URL, checked for a version-4 id and the given extension.
function storedName(answer, extension = '') {
  const name = answer.url.slice('/uploads/'.length);
  assert.equal(answer.url, `/uploads/${name}`);
  assert.ok(isUuid(name.slice(0, 36)) && uuidVersion(name.slice(0, 36)) === 4, name);
  assert.equal(name.slice(36), extension);
  return name;
}

const meta = (name) => readFileSync(join(dir(), `${name}.json`), 'utf8');

test('a bare data URL is stored under a fresh id with its metadata beside it', async () => {
  const r = await upload({ data: ABC });
  assert.equal(r.status, 201, r.text);
  assert.deepEqual(Object.keys(r.json), ['name', 'type', 'size', 'url']);
  assert.deepEqual({ ...r.json, url: undefined }, { name: 'dosya', type: 'text/plain', size: 3, url: undefined });
  const name = storedName(r.json);
  assert.equal(readFileSync(join(dir(), name), 'latin1'), 'ABC');
  assert.equal(meta(name), `{"name":"dosya","type":"text/plain","declaredType":"application/octet-stream","size":3,"userId":"${uploader}"}`);

  const again = await upload({ data: ABC });
  assert.notEqual(again.json.url, r.json.url);
  const stored = [name, storedName(again.json)];
  assert.deepEqual(files().filter((f) => stored.some((s) => f.startsWith(s))).length, 4);
});

test('data URL forms and the lenient Base64 reading', async () => {
  const cases = [
    // [data, stored bytes or the refusal]
    [5, INVALID_FILE],
    [true, INVALID_FILE],
    [undefined, INVALID_FILE],
    ['DATA:;base64,QUJD', INVALID_FILE],
    ['data:text/plain;charset=utf-8;base64,QUJD', INVALID_FILE],
    ['data:;base64,', INVALID_FILE],
    ['data:;base64,QU\nJD', INVALID_FILE],
    ['data:;base64,QU\rJD', INVALID_FILE],
    ['data:;base64,QUJD\u2028', INVALID_FILE],
    ['data:;base64,QUJD\u2029', INVALID_FILE],
    ['data:;BASE64,QUJD', INVALID_FILE],
    ['data:;base64,QQ==\u2028', INVALID_FILE],
    ['data:;base64,QQ==\n', INVALID_FILE],
    ['data:a;b;base64,QUJD', INVALID_FILE],
    ['data:\n;base64,QUJD', 'ABC'],
    ['data:;base64,QU;JD\u2027', 'ABC'],
    ['data:image/png;base64, Q U\tJD ', 'ABC'],
    ['data:;base64,QUI', 'AB'],
    ['data:;base64,QQ==QUJD', 'A'],
    ['data:;base64,-_-_+/+/', '\xfb\xff\xbf\xfb\xff\xbf'],
    ['data:;base64,ş!QUJD', 'ABC'],
    [['data:;base64,QUJD'], 'ABC'],
    ['data:;base64,====', FILE_SIZE],
    ['data:;base64,!!!!', FILE_SIZE],
    ['data:;base64,Q', FILE_SIZE],
  ];
  for (const [data, expected] of cases) {
    const before = files();
    const r = await upload({ data, name: 'x.bin' });
    if (typeof expected === 'string') {
      assert.equal(r.status, 201, `${JSON.stringify(data)}: ${r.text}`);
      assert.equal(readFileSync(join(dir(), storedName(r.json, '.bin')), 'latin1'), expected, JSON.stringify(data));
    } else {
      assert.equal(r.status, 400, JSON.stringify(data));
      assert.deepEqual(r.json, expected, JSON.stringify(data));
      assert.deepEqual(files(), before, `a refusal leaves no file: ${JSON.stringify(data)}`);
    }
  }
});

test('the data member is read as JSON reads it: the last one counts, nested ones do not', async () => {
  const cases = [
    // [raw body, stored bytes or the refusal]
    ['{"data":"data:;base64,QUJD","data":5}', INVALID_FILE],
    ['{"data":5,"data":"data:;base64,QUJD"}', 'ABC'],
    ['{"data":"data:;base64,QUJD","data":"data:;base64,QQ"}', 'A'],
    ['{"x":{"data":"data:;base64,QUJD"}}', INVALID_FILE],
    ['{"data":"data:;base64,QU\\u004aD"}', 'ABC'],
    ['{"data":"data:;base64,QUJD\\u2028"}', INVALID_FILE],
    ['{"data":"data:;base64,QUJD" , "name" : "x.bin"}', 'ABC'],
  ];
  for (const [raw, expected] of cases) {
    const r = await request(server, 'POST', '/uploads', { raw, headers: { ...auth(), 'content-type': 'application/json' } });
    if (typeof expected === 'string') {
      assert.equal(r.status, 201, `${raw}: ${r.text}`);
      assert.equal(readFileSync(join(dir(), r.json.url.slice('/uploads/'.length)), 'latin1'), expected, raw);
    } else {
      assert.equal(r.status, 400, raw);
      assert.deepEqual(r.json, expected, raw);
    }
  }
  // A body that breaks off inside the data text, or whose data text holds invalid UTF-8, is no JSON.
  for (const raw of ['{"data":"data:;base64,QUJD', Buffer.from('{"data":"data:;base64,QU\xffJD"}', 'latin1')]) {
    const r = await request(server, 'POST', '/uploads', { raw, headers: { ...auth(), 'content-type': 'application/json' } });
    assert.equal(r.status, 400, String(raw));
    assert.equal(r.json.error, 'Bad Request', String(raw));
  }
});

test('display names and declared types', async () => {
  const astral = '😀'.repeat(100);
  const cases = [
    // [name, type, display name, declared type, extension of the stored name]
    [null, null, 'dosya', 'application/octet-stream', ''],
    [0, 0, 'dosya', 'application/octet-stream', ''],
    [false, false, 'dosya', 'application/octet-stream', ''],
    ['', '', 'dosya', 'application/octet-stream', ''],
    [[], [], 'dosya', '', ''],
    [{}, 'image/png', '[object Object]', 'image/png', ''],
    [12, 7, '12', '7', ''],
    ['../../notlar.txt', 'text/plain', '.._.._notlar.txt', 'text/plain', '.txt'],
    ['a\tb\nc:*?"<>|\\d\u007f.md', 'x', 'a_b_c________d\u007f.md', 'x', '.md'],
    ['x'.repeat(200), 'y'.repeat(130), 'x'.repeat(180), 'y'.repeat(120), ''],
    [astral, null, '😀'.repeat(90), 'application/octet-stream', ''],
    ['Rapor.PDF', null, 'Rapor.PDF', 'application/octet-stream', '.PDF'],
    ['not.ş', null, 'not.ş', 'application/octet-stream', ''],
    ['a.', null, 'a.', 'application/octet-stream', ''],
    ['rapor.verylongext1', null, 'rapor.verylongext1', 'application/octet-stream', '.verylongex'],
  ];
  for (const [name, type, display, declared, extension] of cases) {
    const r = await upload({ data: ABC, name, type });
    assert.equal(r.status, 201, r.text);
    assert.equal(r.json.name, display, JSON.stringify(name));
    const stored = storedName(r.json, extension);
    const m = JSON.parse(meta(stored));
    assert.deepEqual([m.name, m.declaredType], [display, declared], JSON.stringify([name, type]));
    // every stored upload can be fetched by its URL
    assert.equal((await fetch(server.url(r.json.url))).status, 200, r.json.url);
  }
});

test('the sniffed type is answered and recorded; the declared one only recorded', async () => {
  const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex').toString('base64');
  const cases = [
    [{ data: ABC, type: 'image/png' }, 'text/plain', '', 'image/png'],
    [{ data: `data:image/png;base64,${png}`, name: 'Ekran.PNG', type: '' }, 'image/png', '.PNG', 'application/octet-stream'],
    [{ data: ABC, name: 'Main.RS' }, 'text/plain', '.RS', 'application/octet-stream'],
  ];
  for (const [body, type, extension, declared] of cases) {
    const r = await upload(body);
    assert.equal(r.status, 201, r.text);
    assert.equal(r.json.type, type);
    const m = JSON.parse(meta(storedName(r.json, extension)));
    assert.deepEqual(Object.keys(m), ['name', 'type', 'declaredType', 'size', 'userId']);
    assert.deepEqual([m.type, m.declaredType], [type, declared]);
  }
});

test('callers without a usable token and bodies that are not JSON are refused', async () => {
  const before = files();
  const none = await request(server, 'POST', '/uploads', { body: { data: ABC } });
  assert.equal(none.status, 401);
  assert.deepEqual(none.json, { code: 'UNAUTHORIZED', message: 'Oturum gerekli.' });
  const bad = await request(server, 'POST', '/uploads', { raw: '{"data":', headers: { ...auth(), 'content-type': 'application/json' } });
  assert.equal(bad.status, 400);
  assert.equal(bad.json.error, 'Bad Request');
  assert.deepEqual(files(), before);
});

// POST /uploads with `body` written in pieces of `size` bytes, over HTTP/1.1 (one write a piece)
// or HTTP/2 (one DATA frame a piece): { status, json }.
function postInPieces(version, body, size, session) {
  const bytes = Buffer.from(body);
  const pieces = [];
  for (let at = 0; at < bytes.length; at += size) pieces.push(bytes.subarray(at, at + size));
  const headers = { ...auth(), 'content-type': 'application/json', 'content-length': String(bytes.length) };
  return new Promise((resolve, reject) => {
    const done = (status, text) => resolve({ status, json: JSON.parse(text) });
    let req;
    if (version === 2) {
      req = session.request({ ':method': 'POST', ':path': '/uploads', ...headers });
      let status;
      let text = '';
      req.on('response', (h) => (status = h[':status']));
      req.setEncoding('utf8');
      req.on('data', (d) => (text += d));
      req.on('end', () => done(status, text));
    } else {
      req = http.request(server.url('/uploads'), { method: 'POST', headers }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => (text += d));
        res.on('end', () => done(res.statusCode, text));
      });
    }
    req.on('error', reject);
    const pump = (k) => {
      for (; k < pieces.length; k++) {
        if (!req.write(pieces[k])) return req.once('drain', () => pump(k + 1));
      }
      req.end();
    };
    pump(0);
  });
}

test('the answers and their order hold over both protocols with the body in pieces of any size', async () => {
  const nul = { code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.' };
  const badJson = (message) => ({ message, error: 'Bad Request', statusCode: 400 });
  const cases = [
    // [body, status, answer: the refusal, or the stored name, declared type and bytes]
    [`{"data":"${ABC}","type":"text/x","name":"a.txt"}`, 201, ['a.txt', 'text/x', 'ABC']],
    [`{"data":"data:;base64,QU\\u004aD","name":["x","y"]}`, 201, ['x,y', 'application/octet-stream', 'ABC']],
    [`{"data":5,"data":"data:;base64,QUI"}`, 201, ['dosya', 'application/octet-stream', 'AB']],
    [`{"data":"${ABC}","data":"x"}`, 400, INVALID_FILE],
    ['{"data":"data:;base64,QU\\nJD"}', 400, INVALID_FILE],
    ['{"data":"data:;base64,QUJD==\\u2028"}', 400, INVALID_FILE],
    ['{"data":"data:;base64,Q"}', 400, FILE_SIZE],
    [`{"data":"${ABC}","x":"\\u0000"}`, 400, { ...nul, field: 'x' }],
    [`{"data":"${ABC}","name":"\u00e7"`, 400, badJson('EOF while parsing an object at line 1 column 39')],
    [`{"data":"${ABC}\u00e7\\x"}`, 400, badJson('invalid escape at line 1 column 30')],
    [`{"data":"${ABC}"} ,`, 400, badJson('trailing characters at line 1 column 30')],
  ];
  const session = http2.connect(server.base);
  session.on('error', () => {});
  try {
    for (const [body, status, expected] of cases) {
      for (const version of [1, 2]) {
        for (const size of [1, 2, 3, 7, 64, 1 << 20]) {
          const before = files();
          const r = await postInPieces(version, body, size, session);
          const what = `${body} over HTTP/${version} in pieces of ${size}`;
          assert.equal(r.status, status, `${what}: ${JSON.stringify(r.json)}`);
          if (status !== 201) {
            assert.deepEqual(r.json, expected, what);
            assert.deepEqual(files(), before, `${what} leaves no file`);
            continue;
          }
          const [name, declared, bytes] = expected;
          assert.deepEqual([r.json.name, r.json.size], [name, bytes.length], what);
          const stored = r.json.url.slice('/uploads/'.length);
          assert.equal(readFileSync(join(dir(), stored), 'latin1'), bytes, what);
          assert.equal(JSON.parse(meta(stored)).declaredType, declared, what);
        }
      }
    }
  } finally {
    session.close();
  }
});

// POST /uploads with a data URL of `count` Base64 characters "A" after `prefix`, streamed in
// pieces so that the test never holds the whole body.
function postLarge(count, prefix = '') {
  const head = `{"name":"big.bin","data":"data:;base64,${prefix}`;
  const tail = '"}';
  const piece = 'A'.repeat(1 << 20);
  return new Promise((resolve, reject) => {
    const req = http.request(server.url('/uploads'), {
      method: 'POST',
      headers: { ...auth(), 'content-type': 'application/json', 'content-length': head.length + count + tail.length },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, json: JSON.parse(text) }));
    });
    req.on('error', reject);
    let left = count;
    const pump = () => {
      while (left > 0) {
        const n = Math.min(left, piece.length);
        left -= n;
        if (!req.write(n === piece.length ? piece : piece.slice(0, n))) return req.once('drain', pump);
      }
      req.end(tail);
    };
    req.write(head);
    pump();
  });
}

test('262,144,000 bytes are stored and one more is refused', async () => {
  // Without padding, each "A" adds six zero bits: 349,525,334 of them make 262,144,000 bytes.
  const before = files();
  const over = await postLarge(349525335);
  assert.equal(over.status, 400);
  assert.deepEqual(over.json, FILE_SIZE);
  assert.deepEqual(files(), before);

  const r = await postLarge(349525334);
  assert.equal(r.status, 201);
  assert.deepEqual([r.json.size, r.json.type], [262144000, 'application/octet-stream']);
  const name = storedName(r.json, '.bin');
  assert.equal(statSync(join(dir(), name)).size, 262144000);
  assert.equal(JSON.parse(meta(name)).size, 262144000);
  rmSync(join(dir(), name));
});

test('a body of the route\'s limit is read and one byte more is refused', async () => {
  // The Base64 text ends at its "=": what follows only fills the body up.
  const LIMIT = 356515840;
  const frame = '{"name":"big.bin","data":"data:;base64,QUJD='.length + '"}'.length;
  const before = files();
  // One byte over: refused from the declared length, before the body is sent.
  const over = await new Promise((resolve, reject) => {
    const req = http.request(server.url('/uploads'), {
      method: 'POST',
      headers: { ...auth(), 'content-type': 'application/json', 'content-length': LIMIT + 1 },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => {
        resolve({ status: res.statusCode, json: JSON.parse(text) });
        req.destroy();
      });
    });
    req.on('error', reject);
    req.write('{"name":"big.bin","data":"data:;base64,QUJD=');
  });
  assert.equal(over.status, 400);
  assert.deepEqual(over.json, { code: 'INVALID_BODY', message: 'Gövde okunamadı.' });
  assert.deepEqual(files(), before);
  const r = await postLarge(LIMIT - frame, 'QUJD=');
  assert.equal(r.status, 201);
  assert.equal(readFileSync(join(dir(), storedName(r.json, '.bin')), 'latin1'), 'ABC');
});

test('a stored file that cannot be written is a logged internal error', async () => {
  const folder = dir();
  renameSync(folder, `${folder}.away`);
  writeFileSync(folder, 'not a folder');
  try {
    const r = await upload({ data: ABC });
    assert.equal(r.status, 500);
    assert.deepEqual(r.json, { statusCode: 500, message: 'Internal server error' });
    await server.logged(/uploads/);
  } finally {
    rmSync(folder);
    renameSync(`${folder}.away`, folder);
  }
});

test('a start removes the stored files without metadata that are older than a minute', async () => {
  const complete = storedName((await upload({ name: 'tam.txt', data: ABC })).json, '.txt');
  const stale = `${randomUUID()}.bin`;
  const fresh = `${randomUUID()}.bin`;
  writeFileSync(join(dir(), stale), 'yarım');
  writeFileSync(join(dir(), fresh), 'yarım');
  const old = new Date(Date.now() - 120000);
  for (const name of [stale, complete, `${complete}.json`]) utimesSync(join(dir(), name), old, old);
  await server.restart();
  await server.logged('yüklemeler: üst verisi olmayan 1 dosya silindi');
  const left = files();
  assert.ok(!left.includes(stale), 'the old orphan went');
  for (const name of [fresh, complete, `${complete}.json`]) assert.ok(left.includes(name), `${name} stays`);
  assert.equal((await request(server, 'GET', `/uploads/${complete}`)).text, 'ABC');
  rmSync(join(dir(), fresh));
});
