// Downloads with curl: the status, the headers in the order they came and the body bytes.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import net from 'node:net';
import { join } from 'node:path';

// One request; `range` is sent as the "range" header's value as it stands (non-ASCII as UTF-8),
// `head` makes it a HEAD request (whose body is not read). Returns { status, headers: [[name, value]], header(name), body }.
export function curl(url, { range, head = false, args = [] } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kovra-curl-'));
  try {
    const out = join(dir, 'body');
    const heads = join(dir, 'head');
    const argv = ['-s', '-g', '-D', heads, '-o', out, ...args];
    if (head) argv.push('-I');
    if (range !== undefined) argv.push('-H', `range: ${range}`);
    argv.push(url);
    execFileSync('curl', argv);
    const lines = readFileSync(heads, 'latin1').split('\r\n').filter(Boolean);
    const status = Number(lines[0].split(' ')[1]);
    const headers = lines.slice(1).map((l) => {
      const i = l.indexOf(':');
      return [l.slice(0, i).toLowerCase(), l.slice(i + 1).trim()];
    });
    // with -I curl writes the headers where the body would go
    let body = Buffer.alloc(0);
    if (!head) {
      try {
        body = readFileSync(out);
      } catch {}
    }
    const header = (name) => headers.find(([n]) => n === name)?.[1];
    return { status, headers, header, body };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// The headers without the ones the server adds to every answer.
export const ownHeaders = (r) => r.headers.filter(([n]) => !['date', 'connection', 'keep-alive', 'vary'].includes(n));

// The raw bytes of one request on its own connection ("Connection: close"), to see exactly what
// follows the head of the answer.
export function rawRequest(port, head) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => socket.end(`${head}\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n`));
    const chunks = [];
    socket.on('data', (d) => chunks.push(d));
    socket.on('end', () => resolve(Buffer.concat(chunks)));
    socket.on('error', reject);
  });
}
