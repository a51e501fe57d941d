// The cast and helpers of the release tests: a publisher, a reader (release.download through the
// everyone role), a member without either right and an organization member outside the project;
// build folders cut into chunks by split and hashed by sha256sum, apart from the server's code.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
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

// A draft of the publisher whose files are one chunk each (the buffers given); returns the
// release and the chunk hashes in order.
export async function draft(c, chunks, { channel = 'stable', version = `v${Date.now()}${Math.floor(Math.random() * 1e6)}`, user = 'publisher', extra = {} } = {}) {
  const hashes = chunks.map((b) => sha256(b));
  const files = chunks.map((b, i) => ({ path: i === 0 ? 'Game.exe' : `data/f${i}.bin`, size: b.length, chunks: [hashes[i]] }));
  const res = await c.call(user, 'POST', releases(c), { channel, version, executable: 'Game.exe', files, ...extra });
  if (res.status !== 201) throw new Error(`draft: ${res.status} ${res.text}`);
  return { release: res.json.release, hashes, missing: res.json.missing };
}

// One request over a fresh socket (the connection closes after it): the head as given, then the
// body parts, each after `gap` ms. Resolves with { status, head, body } of the last answer and
// everything that came back (`raw`, with any interim "100 Continue"); gives up after `wait` ms.
export function rawExchange(server, head, parts = [], { gap = 0, wait = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(server.port, '127.0.0.1');
    const got = [];
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      socket.destroy();
      const raw = Buffer.concat(got).toString('latin1');
      const responses = raw.split(/(?=HTTP\/1\.1 \d{3} )/);
      const last = responses[responses.length - 1];
      const lastEnd = last.indexOf('\r\n\r\n');
      resolve({ status: Number(last.slice(9, 12)), head: last.slice(0, lastEnd), body: Buffer.from(last.slice(lastEnd + 4), 'latin1').toString('utf8'), raw });
    };
    socket.on('data', (d) => got.push(d));
    socket.on('error', () => finish());
    socket.on('close', finish);
    setTimeout(finish, wait);
    socket.write(head);
    (async () => {
      for (const part of parts) {
        if (gap) await new Promise((r) => setTimeout(r, gap));
        if (!socket.writable) return;
        socket.write(part);
      }
    })().catch(reject);
  });
}

export const uploadHead = (c, user, releaseId, hash, headers = {}) => {
  const lines = [`PUT ${c.base()}/releases/${releaseId}/chunks/${hash} HTTP/1.1`, 'Host: x', 'Connection: close'];
  if (user) lines.push(`Authorization: Bearer ${c.users[user].token}`);
  for (const [k, v] of Object.entries(headers)) if (v !== undefined) lines.push(`${k}: ${v}`);
  return lines.join('\r\n') + '\r\n\r\n';
};

// A chunked body of the parts.
export const chunked = (parts) => Buffer.concat([...parts.flatMap((p) => [Buffer.from(p.length.toString(16) + '\r\n'), p, Buffer.from('\r\n')]), Buffer.from('0\r\n\r\n')]);

export const tmpFiles = (c) => {
  const dir = join(c.server.env.KOVRA_RELEASE_DIR, 'tmp');
  return existsSync(dir) ? readdirSync(dir) : [];
};
export const chunkFile = (c, hash) => join(c.server.env.KOVRA_RELEASE_DIR, 'chunks', hash.slice(0, 2), hash.slice(2, 4), hash);
