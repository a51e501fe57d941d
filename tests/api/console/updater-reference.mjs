// The updater's readers against reference implementations: latest.yml against js-yaml where the
// feed's grammar and YAML agree (and against the grammar's own answers where they part), version
// precedence against semver, address joins against the WHATWG URL of Node, the anti-cache token
// against Number.toString(32), and checksums against sha512sum, openssl and sha256sum. The
// updater's answers come from updater_tool.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import * as yaml from 'js-yaml';
import semver from 'semver';

const tool = process.env.KOVRA_UPDATER_TOOL;
const ask = (requests) => JSON.parse(execFileSync(tool, ['batch'], { input: JSON.stringify(requests), encoding: 'utf8' }));

const EMPTY_FILE = { url: '', sha512: null, sha2: null, size: null, blockMapSize: null, isAdminRightsRequired: false };
const info = (fields) => ({
  version: '', files: [], path: null, sha512: null, sha2: null, releaseDate: null, releaseName: null,
  stagingPercentage: null, minimumSystemVersion: null, ...fields,
  files: (fields.files ?? []).map((f) => ({ ...EMPTY_FILE, ...f })),
});

// What the reader should make of a document, as js-yaml reads it.
function fromYaml(doc) {
  const o = yaml.load(doc) ?? {};
  const text = (v) => (v == null || v === '' ? null : String(v));
  const number = (v) => (typeof v === 'number' ? v : null);
  return info({
    version: o.version == null ? '' : String(o.version),
    files: Array.isArray(o.files)
      ? o.files.map((f) => ({
          url: f.url == null ? '' : String(f.url), sha512: text(f.sha512), sha2: text(f.sha2), size: number(f.size),
          blockMapSize: number(f.blockMapSize), isAdminRightsRequired: f.isAdminRightsRequired === true,
        }))
      : [],
    path: text(o.path), sha512: text(o.sha512), sha2: text(o.sha2), releaseDate: text(o.releaseDate),
    releaseName: text(o.releaseName), stagingPercentage: text(o.stagingPercentage),
    minimumSystemVersion: text(o.minimumSystemVersion),
  });
}

const SAMPLE = "version: 1.0.10\nfiles:\n  - url: setup-1.0.10.exe\n    size: 73400320\n    isAdminRightsRequired: true\n" +
  "path: setup-1.0.10.exe\nreleaseDate: '2026-12-01T10:00:00.000Z'\n";

test('latest.yml reads as js-yaml reads it where the two agree', () => {
  const docs = [
    SAMPLE,
    '\ufeff' + SAMPLE.replaceAll('\n', '\r\n'),
    '---\n# feed\nversion: "1.0.10" # newest\nfiles:\n    - url: a.exe\n      sha512: abc==\n      size: 1\n    - url: b.exe\n',
    "version: 2.0.0\nreleaseNotes: |\n  Fixes.\n  More: fixes\nreleaseName: 'Spring ''26'\n",
    'version: 1.2.3\n"files":\n  - url: http://127.0.0.1:8080/a.exe\n    sha2: 00ff\n',
    'version: 1.2.3\nfiles:\n  - url: a#b.exe\n  - url: \'a #b.exe\'\n  - url: a #b.exe\nsha512: ~\nsha2: null\n',
    'version: 1.2.3\nreleaseName: "a\\tb\\"c\\\\d"\nstagingPercentage: 50\nminimumSystemVersion: 10.0.17134\n',
    'version: 1.2.3\nfiles:\n  - url: a.exe\n    blockMapSize: 77\n    unknown: x\npath: older.exe\nsha512: top==\n',
  ];
  const answers = ask(docs.map((text) => ({ op: 'yml', text })));
  docs.forEach((doc, i) => assert.deepEqual(answers[i], fromYaml(doc), JSON.stringify(doc)));
});

test('latest.yml where the feed grammar parts from YAML', () => {
  const bad = (line) => ({ error: `Cannot parse update info from latest.yml: geçersiz satır: ${line}`, kind: 2, status: 0 });
  const empty = { error: 'Cannot parse update info from latest.yml: boş içerik', kind: 2, status: 0 };
  const cases = [
    ['version:1.0.10\n', bad('version:1.0.10')],
    ['version: 1.0.9\n...\n', bad('...')],
    ['', empty],
    ['# only\n\n---\n  indented: x\n', empty],
    ['version: 1\nFiles:\n  - url: a.exe\n', info({ version: '1' })],
    ['version: 1\nfiles: []\n', info({ version: '1' })],
    ['version: 1\n- url: a.exe\n', info({ version: '1' })],
    ['version: 1\nfiles:\n  sha512: x\n  -\n  - url: b.exe\n    - url: c.exe\n',
     info({ version: '1', files: [{}, { url: 'b.exe' }, { url: 'c.exe' }] })],
    ['version: 1\nfiles:\n  - url: a\n    size: +42\n  - size: -1\n  - size: 1e3\n  - size: 12.5\n',
     info({ version: '1', files: [{ url: 'a', size: 42 }, {}, {}, {}] })],
    ['version: 1\nfiles:\n  - isAdminRightsRequired: True\n  - isAdminRightsRequired: "true"\n',
     info({ version: '1', files: [{}, { isAdminRightsRequired: true }] })],
    ['version: null\nsha512: x\nsha512: \'\'\n', info({ version: '' })],
    ['version: 1.0.10\nfiles:\n  - url: a.exe\nversion: 1.0.11\nfiles:\n  - url: b.exe\n',
     info({ version: '1.0.11', files: [{ url: 'a.exe' }, { url: 'b.exe' }] })],
    ['\ufeffversion: 1\n\ufeffpath: a.exe\n', info({ version: '1' })],
  ];
  const answers = ask(cases.map(([text]) => ({ op: 'yml', text })));
  cases.forEach(([text, want], i) => assert.deepEqual(answers[i], want, JSON.stringify(text)));
});

test('version precedence is that of semver', () => {
  const versions = ['0.0.0', '0.0.1', '1.0.0-alpha', '1.0.0-alpha.1', '1.0.0-alpha.beta', '1.0.0-beta', '1.0.0-beta.2',
    '1.0.0-beta.11', '1.0.0-rc.1', '1.0.0', '1.0.0+build.7', '1.0.9', '1.0.10', '1.0.10-0', '1.0.10-a-b.c',
    '1.2.3-9', '1.2.3-10', '1.2.3-x', '1.2.3-X', '2.0.0', '10.0.0', '1.0.9-beta.1+build.007'];
  const invalid = ['1.0', '1.0.9.1', '01.0.9', '1.0.9-01', '', '1.0.9-', '1.0.9+', '1.0.9-a..b', '1.0.9 ', 'V1.0.9',
    '1.0.9-ä', '1.-1.0', '1.0.0-beta+exp+x'];
  const pairs = versions.flatMap((a) => versions.map((b) => [a, b]));
  const answers = ask([
    ...versions.map((text) => ({ op: 'version', text })),
    ...invalid.map((text) => ({ op: 'version', text })),
    ...pairs.map(([a, b]) => ({ op: 'compare', a, b })),
  ]);
  versions.forEach((v, i) => assert.equal(answers[i], semver.parse(v) !== null, v));
  invalid.forEach((v, i) => {
    assert.equal(answers[versions.length + i], false, v);
    // semver itself trims blanks; apart from that it refuses the same texts.
    assert.ok(semver.parse(v) === null || v !== v.trim(), v);
  });
  pairs.forEach(([a, b], i) => assert.equal(answers[versions.length + invalid.length + i], semver.compare(a, b), `${a} ? ${b}`));
});

test('file entries join the feed address as the WHATWG URL parser joins them', () => {
  const bases = ['http://127.0.0.1:4000/updates/server/', 'http://127.0.0.1:4000/updates/server', 'HTTP://LocalHost:80/u/'];
  const relatives = ['latest.yml', 'Setup-1.0.10.exe', 'my setup.exe', '../x.exe', './a.exe', 'sub/../a.exe', '%41.exe',
    'ä.exe', 'a\\b.exe', '/abs/a.exe', 'http://127.0.0.1:9999/a.exe', '//other.host/x.exe', 'a.exe?x=1', 'a.exe#f',
    'HTTPS://Example.COM:443/A.exe', ' a.exe\t', 'a"b<c>.exe', 'a`{b}.exe'];
  const cases = bases.flatMap((base) => relatives.map((relative) => ({ base, relative })));
  const answers = ask(cases.map((c) => ({ op: 'join', ...c })));
  cases.forEach(({ base, relative }, i) => {
    const folder = base.endsWith('/') ? base : `${base}/`;
    assert.equal(answers[i], new URL(relative, folder).href, `${relative} on ${base}`);
  });
});

test('the noCache token is the millisecond clock in base 32', () => {
  const moments = [1, 31, 32, 1023, 1700000000000, Date.now()];
  const answers = ask([...moments.map((ms) => ({ op: 'token', ms })), { op: 'token', ms: 0 }, { op: 'token', ms: -5 }]);
  moments.forEach((ms, i) => assert.equal(answers[i], ms.toString(32)));
  assert.equal(answers[moments.indexOf(1700000000000)], '1hf7uaq00');
  assert.deepEqual(answers.slice(-2), ['0', '0']);
});

test('checksums agree with sha512sum, openssl and sha256sum', (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'kovra-checksum-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const files = { empty: Buffer.alloc(0), one: Buffer.from('a'), mib_plus_one: randomBytes((1 << 20) + 1),
    three_mib: randomBytes(3 << 20) };
  const requests = [];
  const expected = [];
  for (const [name, bytes] of Object.entries(files)) {
    const file = join(dir, name);
    writeFileSync(file, bytes);
    const hex512 = execFileSync('sha512sum', [file], { encoding: 'utf8' }).split(' ')[0];
    const b64 = execFileSync('bash', ['-c', 'openssl dgst -sha512 -binary "$1" | base64 -w0', '-', file], { encoding: 'utf8' });
    const hex256 = execFileSync('sha256sum', [file], { encoding: 'utf8' }).split(' ')[0];
    const mismatch = (algo, want, got) => ({ error: `${algo} checksum mismatch, expected ${want}, got ${got}`, kind: 6, status: 0 });
    const wrong512 = b64.replace(/^./, (c) => (c === 'A' ? 'B' : 'A'));
    const z128 = 'Z' + hex512.slice(1);
    const cases = [
      [{ sha512: hex512 }, 'ok'],
      [{ sha512: b64 }, 'ok'],
      [{ sha2: hex256 }, 'ok'],
      [{ sha2: hex256.toUpperCase() }, 'ok'],
      [{ sha512: b64, sha2: '00' }, 'ok'],
      [{ sha512: hex512.toUpperCase() }, mismatch('sha512', hex512.toUpperCase(), hex512)],
      [{ sha512: wrong512, sha2: hex256 }, mismatch('sha512', wrong512, b64)],
      [{ sha512: z128 }, mismatch('sha512', z128, b64)],
      [{ sha2: '00' }, mismatch('sha256', '00', hex256)],
    ];
    for (const [digests, want] of cases) {
      requests.push({ op: 'checksum', file, ...digests });
      expected.push(want);
    }
  }
  requests.push({ op: 'checksum', file: join(dir, 'missing'), sha512: 'x' });
  expected.push({ error: 'Özet hesaplanamadı: No such file or directory', kind: 7, status: 0 });
  requests.push({ op: 'checksum', file: join(dir, 'missing') });
  expected.push({ error: "Update info doesn't contain nor sha256 neither sha512 checksum", kind: 5, status: 0 });
  assert.deepEqual(ask(requests), expected);
});
