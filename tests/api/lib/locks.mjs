// Row locks held from outside the server, to line its transactions up in a chosen order.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `sql(query)` until it gives `want`; fails after 60 s, or at once with what `gaveUp()`
// returns when that is not undefined.
async function until(server, query, want, what, gaveUp = () => undefined) {
  const deadline = Date.now() + 60000;
  while (server.sql(query).trim() !== want) {
    const why = await gaveUp();
    if (why !== undefined) throw new Error(why);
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

// Runs two requests in a set order. The row writes that `when` picks on `table` (a trigger BEFORE
// `event`, returning `row`) wait until `release`, an SQL condition checked afresh every 10 ms,
// holds; `second()` starts once `first()` is seen waiting there. Resolves to both answers. A write
// still waiting after 30 s fails its statement with "test_hook: never released".
export async function overtake(server, { table, event, row = 'NEW', when, release }, first, second) {
  server.sql(`CREATE FUNCTION test_hook() RETURNS trigger LANGUAGE plpgsql AS $$
      DECLARE deadline timestamptz := clock_timestamp() + interval '30 seconds';
      BEGIN
        PERFORM set_config('application_name', 'kovra-test-held', true);
        WHILE NOT (${release}) LOOP
          IF clock_timestamp() > deadline THEN RAISE EXCEPTION 'test_hook: never released'; END IF;
          PERFORM pg_sleep(0.01);
        END LOOP;
        RETURN ${row};
      END $$;
    CREATE TRIGGER test_hook BEFORE ${event} ON "${table}" FOR EACH ROW WHEN (${when}) EXECUTE FUNCTION test_hook();`);
  try {
    let answered = false;
    const one = first().finally(() => { answered = true; });
    await until(server, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND application_name = 'kovra-test-held'",
      '1', 'the first request held', async () => (answered ? `the first request was answered without being held: ${(await one).text}` : undefined));
    return await Promise.all([one, second()]);
  } finally {
    server.sql(`DROP TRIGGER test_hook ON "${table}"; DROP FUNCTION test_hook();`);
  }
}

// A condition for `overtake`: another session waits for a lock that the held write has taken.
export const AWAITED = 'EXISTS (SELECT 1 FROM pg_locks l WHERE NOT l.granted AND pg_backend_pid() = ANY (pg_blocking_pids(l.pid)))';
