// The content sniffer over real media files made by ImageMagick, cwebp, avifenc, sox and ffmpeg,
// judged by the sniffer's own rules (magic numbers, then the names), and each file fetched back
// whole and by a range with the same type.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { request } from './lib/harness.mjs';
import { curl } from './lib/curl.mjs';
import { serverPerFile } from './lib/suite.mjs';
import { registerUser } from './lib/users.mjs';

const server = serverPerFile();
const dir = mkdtempSync(join(tmpdir(), 'kovra-media-'));
const file = (name) => join(dir, name);

before(() => {
  const quiet = ['-hide_banner', '-loglevel', 'error', '-y'];
  const video = ['-f', 'lavfi', '-i', 'color=c=red:s=16x16:d=0.2', '-c:v', 'mpeg4'];
  const run = (tool, ...args) => execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  run('convert', '-size', '8x8', 'xc:red', file('a.png'));
  run('convert', '-size', '8x8', 'xc:red', file('a.jpg'));
  run('convert', '-size', '8x8', 'xc:red', file('a.gif'));
  run('cwebp', '-quiet', file('a.png'), '-o', file('a.webp'));
  run('avifenc', '-s', '10', file('a.png'), file('a.avif'));
  for (const ext of ['wav', 'flac', 'ogg']) run('sox', '-n', '-r', '8000', '-c', '1', file(`a.${ext}`), 'synth', '0.1', 'sine', '440');
  run('ffmpeg', ...quiet, ...video, file('a.mp4'));
  run('ffmpeg', ...quiet, ...video, file('a.mov'));
  run('ffmpeg', ...quiet, '-f', 'lavfi', '-i', 'sine=d=0.2', '-c:a', 'aac', file('a.m4a'));
});
after(() => rmSync(dir, { recursive: true, force: true }));

test('real media files get the types of the sniffer rules and come back alike', async () => {
  const { accessToken } = await registerUser(server, { username: 'medyaci' });
  const cases = [
    // [file, uploaded name, declared type (undefined: none), type]
    ['a.png', 'not.txt', undefined, 'image/png'],
    ['a.jpg', 'foto', undefined, 'image/jpeg'],
    ['a.gif', 'hareket.bin', undefined, 'image/gif'],
    ['a.webp', 'resim.webp', 'image/webp', 'image/webp'],
    ['a.webp', 'resim.webp', [], ''],
    ['a.avif', 'resim.avif', 'image/avif', 'video/mp4'],
    ['a.wav', 'ses', 'audio/x-wav', 'audio/wav'],
    ['a.flac', 'ses.mp3', undefined, 'audio/flac'],
    ['a.ogg', 'ses.ogg', undefined, 'audio/ogg'],
    ['a.ogg', 'klip.ogv', 'video/ogg', 'video/ogg'],
    ['a.mp4', 'klip.mp4', undefined, 'video/mp4'],
    ['a.mp4', 'ses.M4A', undefined, 'audio/mp4'],
    ['a.mp4', 'klip.mov', undefined, 'video/quicktime'],
    ['a.mov', 'film.MOV', undefined, 'video/quicktime'],
    ['a.mov', 'film.mp4', 'video/quicktime', 'video/mp4'],
    ['a.m4a', 'ses.m4a', undefined, 'audio/mp4'],
    ['a.m4a', 'ses.aac', undefined, 'audio/mp4'],
    ['a.m4a', 'ses.bin', undefined, 'video/mp4'],
  ];
  for (const [source, name, type, expected] of cases) {
    const bytes = readFileSync(file(source));
    const r = await request(server, 'POST', '/uploads', {
      body: { data: `data:;base64,${bytes.toString('base64')}`, name, type },
      headers: { authorization: `Bearer ${accessToken}` },
    });
    assert.equal(r.status, 201, r.text);
    assert.equal(r.json.type, expected, `${source} as ${name}`);
    if (!expected) continue;
    const whole = curl(server.url(r.json.url));
    assert.equal(whole.header('content-type'), expected, `${source} as ${name}`);
    assert.match(whole.header('content-disposition'), /^inline;/);
    assert.ok(whole.body.equals(bytes), `${source} as ${name}`);
    const part = curl(server.url(r.json.url), { range: 'bytes=4-11' });
    assert.equal(part.status, 206);
    assert.equal(part.header('content-type'), expected);
    assert.ok(part.body.equals(bytes.subarray(4, 12)));
  }
});
