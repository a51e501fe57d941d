// The cast and helpers of the release tests: a publisher, a reader (release.download through the
// everyone role), a member without either right and an organization member outside the project;
// build folders cut into chunks by split and hashed by sha256sum, apart from the server's code.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { castPerFile } from './notes-fixture.mjs';

export const CAST = {
  publisher: { allow: ['release.publish'] },
  reader: {},
  blind: { deny: ['release.download'] },
  outsider: { project: false },
};
export const LISTENERS = ['publisher', 'reader', 'outsider'];

export function releaseCast(options) {
  return castPerFile(CAST, LISTENERS, options);
}

export const CHUNK = 4194304;
export const NOT_FOUND = { code: 'RELEASE_NOT_FOUND', message: 'Sürüm bulunamadı.' };
export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const releases = (c, rest = '') => `${c.base()}/releases${rest}`;

// A build folder: { relative path: Buffer }, written under a new temporary folder.
export function writeBuild(files) {
  const dir = mkdtempSync(join(tmpdir(), 'kovra-build-'));
  for (const [path, bytes] of Object.entries(files)) {
    mkdirSync(join(dir, path, '..'), { recursive: true });
    writeFileSync(join(dir, path), bytes);
  }
  return dir;
}

// The manifest files of a build folder as split and sha256sum see them, and the chunk files by
// hash (under `pieces`).
export function cutBuild(dir, paths) {
  const pieces = mkdtempSync(join(tmpdir(), 'kovra-pieces-'));
  const chunkFiles = {};
  const files = paths.map((path, n) => {
    const size = readFileSync(join(dir, path)).length;
    const folder = join(pieces, String(n));
    mkdirSync(folder);
    if (size > 0) execFileSync('split', ['-b', String(CHUNK), '-d', '-a', '4', join(dir, path), join(folder, 'c')]);
    const names = readdirSync(folder).sort();
    const chunks = names.length === 0 ? [] : execFileSync('sha256sum', names, { cwd: folder, encoding: 'utf8' })
      .trim().split('\n').map((line) => line.slice(0, 64));
    names.forEach((name, i) => (chunkFiles[chunks[i]] = join(folder, name)));
    return { path, size, chunks };
  });
  return { files, chunkFiles, cleanup: () => rmSync(pieces, { recursive: true, force: true }) };
}

export const random = (n) => randomBytes(n);

// curl with the caller's token; returns { status, body, time } (time in seconds).
export function curl(user, args) {
  const out = execFileSync('curl', ['-sS', '-H', `authorization: Bearer ${user.token}`, '-w', '\n%{http_code} %{time_total}', ...args], {
    encoding: 'latin1',
    maxBuffer: 64 << 20,
  });
  const end = out.lastIndexOf('\n');
  const [status, time] = out.slice(end + 1).split(' ');
  return { status: Number(status), body: out.slice(0, end), time: Number(time) };
}

// Seeds a chunk file straight into the store and the rows of a release that needs it.
export function storeChunk(c, bytes) {
  const hash = sha256(bytes);
  const dir = join(c.server.env.KOVRA_RELEASE_DIR, 'chunks', hash.slice(0, 2), hash.slice(2, 4));
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, hash), bytes);
  return hash;
}
