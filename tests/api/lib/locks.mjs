// Row locks held from outside the server, to line its transactions up in a chosen order.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `sql(query)` until it gives `want`; fails after 60 s.
async function until(server, query, want, what) {
  const deadline = Date.now() + 60000;
  while (server.sql(query).trim() !== want) {
    if (Date.now() > deadline) throw new Error(`${what}: not within 60 s`);
    await sleep(20);
  }
}

// Opens a transaction of its own on the server's database that runs `statement` (say, a SELECT …
// FOR UPDATE) and stays open; resolves once the statement has run. `release()` commits it.
export async function holdRows(server, statement) {
  const name = 'kovra-test-holder-' + randomBytes(4).toString('hex');
  const session = spawn('psql', [server.db.url, '-v', 'ON_ERROR_STOP=1', '-Atq'], {
    env: { ...process.env, PGAPPNAME: name },
    stdio: ['pipe', 'ignore', 'inherit'],
  });
  const ended = new Promise((resolve) => session.on('exit', resolve));
  session.stdin.write(`BEGIN;\n${statement};\n`);
  await until(server, `SELECT count(*) FROM pg_stat_activity WHERE application_name = '${name}' AND state = 'idle in transaction'`,
    '1', 'the holder took its rows');
  return {
    async release() {
      session.stdin.end('COMMIT;\n');
      if ((await ended) !== 0) throw new Error('the holder failed');
    },
  };
}

// Resolves once `count` sessions of the server's database wait for a lock.
export const lockWaiters = (server, count) =>
  until(server, `SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'`,
    String(count), `${count} waiting for a lock`);
