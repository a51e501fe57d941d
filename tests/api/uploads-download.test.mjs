// GET and HEAD /uploads/{id} with curl: one byte range, the headers and their order, the uploaded
// name, types that are never shown as pages, bare 404s; and a picture upload used as an avatar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import contentDisposition from 'content-disposition';
import { request } from './lib/harness.mjs';
import { curl, ownHeaders, rawRequest } from './lib/curl.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { registerUser } from './lib/users.mjs';

const server = serverPerFile();
const CACHE = 'private, max-age=31536000, immutable';

let token;
async function upload(bytes, name, type) {
  if (!token) token = (await registerUser(server, { username: 'yukleyen' })).accessToken;
  const r = await request(server, 'POST', '/uploads', {
    body: { data: `data:;base64,${Buffer.from(bytes).toString('base64')}`, name, type },
    headers: { authorization: `Bearer ${token}` },
  });
  assert.equal(r.status, 201, r.text);
  return r.json;
}
const get = (url, options) => curl(server.url(url), options);

test('the whole file and one range of it, with the fixed headers in order', async () => {
  const ten = await upload('0123456789', 'on.txt');
  const whole = get(ten.url);
  assert.equal(whole.status, 200);
  assert.deepEqual(ownHeaders(whole), [
    ['accept-ranges', 'bytes'],
    ['content-type', 'text/plain; charset=utf-8'],
    ['content-disposition', "inline; filename*=UTF-8''on.txt"],
    ['x-content-type-options', 'nosniff'],
    ['cache-control', CACHE],
    ['content-length', '10'],
  ]);
  assert.equal(whole.body.toString(), '0123456789');

  const cases = [
    // [range, status, content-range, body]
    ['bytes=0-0', 206, 'bytes 0-0/10', '0'],
    ['bytes=-3', 206, 'bytes 7-9/10', '789'],
    ['bytes=-50', 206, 'bytes 0-9/10', '0123456789'],
    ['bytes=5-', 206, 'bytes 5-9/10', '56789'],
    ['bytes=5-999', 206, 'bytes 5-9/10', '56789'],
    [`bytes=2-${'9'.repeat(400)}`, 206, 'bytes 2-9/10', '23456789'],
    ['  bytes=1-2\t', 206, 'bytes 1-2/10', '12'],
    ['bytes=10-', 416, 'bytes */10', ''],
    ['bytes=7-3', 416, 'bytes */10', ''],
    ['bytes=0-1,4-5', 416, 'bytes */10', ''],
    ['Bytes=0-1', 416, 'bytes */10', ''],
    ['bytes=-0', 416, 'bytes */10', ''],
    ['bytes=-', 416, 'bytes */10', ''],
    ['bytes= 0-1', 416, 'bytes */10', ''],
    [`bytes=${'9'.repeat(400)}-`, 416, 'bytes */10', ''],
    ['bytes=0-1é', 200, undefined, '0123456789'],
  ];
  for (const [range, status, contentRange, body] of cases) {
    const r = get(ten.url, { range });
    assert.equal(r.status, status, range);
    assert.equal(r.header('content-range'), contentRange, range);
    assert.equal(r.body.toString(), body, range);
    if (status === 206) assert.equal(r.header('content-length'), String(body.length), range);
    // HEAD: the same status and headers, no body
    const h = get(ten.url, { range, head: true });
    assert.equal(h.status, status, `HEAD ${range}`);
    assert.deepEqual(ownHeaders(h), ownHeaders(r), `HEAD ${range}`);
  }
  const raw = (await rawRequest(server.port, `HEAD ${ten.url} HTTP/1.1`)).toString('latin1');
  assert.ok(raw.endsWith('\r\n\r\n') && raw.includes('\r\ncontent-length: 10\r\n'), raw);
});

test('an empty upload: whole, and 416 for any range', async () => {
  const stored = await upload('x', 'bos.txt');
  // the intake refuses empty data, so the stored file is emptied afterwards
  writeFileSync(join(server.env.KOVRA_UPLOAD_DIR, stored.url.slice(9)), '');
  const whole = get(stored.url);
  assert.deepEqual([whole.status, whole.header('content-length'), whole.body.length], [200, '0', 0]);
  for (const range of ['bytes=0-', 'bytes=-5', 'bytes=0-0']) {
    const r = get(stored.url, { range });
    assert.deepEqual([r.status, r.header('content-range')], [416, 'bytes */0'], range);
  }
});

test('the uploaded name comes back in the disposition, and the bytes whole', async () => {
  const bytes = randomBytes(100000);
  const names = ['Çalışma Raporu ğüşıöç İ.bin', "a b;c'e%f (1).bin", '12'];
  for (const name of names) {
    const stored = await upload(bytes, name);
    const r = get(stored.url);
    assert.equal(r.status, 200);
    const parsed = contentDisposition.parse(r.header('content-disposition'));
    assert.deepEqual([parsed.type, parsed.parameters.filename], ['attachment', name]);
    assert.ok(r.body.equals(bytes), name);
  }
  const turkish = get((await upload('x', 'ş')).url);
  assert.equal(turkish.header('content-disposition'), "inline; filename*=UTF-8''%C5%9F");
});

test('an upload is never shown as a page of this server', async () => {
  const cases = [
    // [bytes, name, declared, content-type, disposition]
    ['<script>alert(1)</script>', 'x.dat', 'text/html', 'text/plain; charset=utf-8', 'inline'],
    ['<script>alert(1)</script>', 'x.html', 'text/html', 'text/plain; charset=utf-8', 'inline'],
    ['RIFF\0\0\0\0<html>', 'x.wav', 'text/html; charset=utf-8', 'text/plain; charset=utf-8', 'inline'],
    ['RIFF\0\0\0\0<html>', 'x.wav', 'audio/wav, text/html', 'application/octet-stream', 'attachment'],
    ['a,b', 'x.dat', 'text/csv', 'text/csv; charset=utf-8', 'inline'],
    ['a,b', 'x.dat', 'text/csv, text/html', 'text/plain; charset=utf-8', 'inline'],
    ['<a/>', 'x.xml', 'text/xml', 'application/xml', 'attachment'],
    ['<svg/>', 'x.svg', '', 'image/svg+xml', 'attachment'],
    ['{}', 'x.json', '', 'application/json', 'inline'],
    ['PK', 'x.zip', '', 'application/zip', 'attachment'],
  ];
  for (const [bytes, name, declared, type, disposition] of cases) {
    const r = get((await upload(bytes, name, declared)).url);
    assert.equal(r.header('content-type'), type, `${name} ${declared}`);
    assert.equal(r.header('content-disposition').split(';')[0], disposition, `${name} ${declared}`);
    assert.equal(r.header('x-content-type-options'), 'nosniff');
  }
});

test('what cannot be served is a bare 404', async () => {
  const stored = await upload('abc', 'a.txt');
  const id = stored.url.slice(9, 45);
  const dir = server.env.KOVRA_UPLOAD_DIR;
  const orphan = await upload('abc', 'b.txt');
  unlinkSync(join(dir, `${orphan.url.slice(9)}.json`));
  const odd = await upload('abc', 'c.txt');
  writeFileSync(join(dir, `${odd.url.slice(9)}.json`), '{"name":');
  const listed = await upload('abc', 'd.txt');
  writeFileSync(join(dir, `${listed.url.slice(9)}.json`), '[1]');
  const paths = [
    `/uploads/${id.toUpperCase()}.txt`, `/uploads/${id.slice(1)}.txt`, `/uploads/${id}0.txt`, `/uploads/${id}.`,
    `/uploads/${id}.abcdefghijk`, `/uploads/${id}.txt.json`, `/uploads/${id}.a.txt`, `/uploads/${randomBytes(18).toString('hex')}`,
    orphan.url, odd.url, `/uploads/..%2F${id}.txt`,
  ];
  for (const path of paths) {
    const r = get(path);
    assert.equal(r.status, 404, path);
    assert.deepEqual(ownHeaders(r), [['content-length', '0']], path);
  }
  // metadata that is JSON but not an object: the stored name is sniffed and "file" is the name
  const l = get(listed.url);
  assert.deepEqual([l.status, l.header('content-type'), l.header('content-disposition')],
    [200, 'text/plain; charset=utf-8', "inline; filename*=UTF-8''file"]);
});

test('a picture stored through the intake becomes the avatar; a PDF does not', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'kovra-avatar-'));
  try {
    execFileSync('convert', ['-size', '16x16', 'xc:#3366cc', join(dir, 'a.png')]);
    const { readFileSync } = await import('node:fs');
    const user = await registerUser(server, { username: 'resimli' });
    const auth = { authorization: `Bearer ${user.accessToken}` };
    const png = await upload(readFileSync(join(dir, 'a.png')), 'yuz.png', 'image/png');
    assert.equal(png.type, 'image/png');
    const ok = await request(server, 'PATCH', '/auth/profile', { body: { avatarUrl: png.url }, headers: auth });
    assert.equal(ok.status, 200, ok.text);
    assert.equal(ok.json.avatarUrl, png.url);
    const fetched = get(png.url);
    assert.ok(fetched.body.equals(readFileSync(join(dir, 'a.png'))));

    const pdf = await upload('%PDF-1.4\n%%EOF\n', 'belge.png', 'image/png');
    assert.equal(pdf.type, 'application/pdf');
    const refused = await request(server, 'PATCH', '/auth/profile', { body: { avatarUrl: pdf.url }, headers: auth });
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.json, { code: 'IMAGE_INVALID', message: 'Yalnız görsel dosyaları kullanılabilir.' });
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
