// The update-folder watcher: the version published at start is not announced; each later change
// reaches every socket of "/stream" once, within about one period, with its quotes and whatever
// the line ends; a removed file and an unchanged version announce nothing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startServer } from './lib/harness.mjs';
import { connect, sleep } from './lib/stream.mjs';
import { registerUser } from './lib/users.mjs';

const PERIOD = 5000;

test('a new version in latest.yml reaches every socket once; the first one is not announced', async () => {
  const updates = mkdtempSync(join(tmpdir(), 'kovra-watch-'));
  const feed = join(updates, 'latest.yml');
  writeFileSync(feed, 'files: []\nversion: 1.0.9\n');
  const server = await startServer({ env: { KOVRA_UPDATE_DIR: updates } });
  try {
    const users = [await registerUser(server, { username: 'bir' }), await registerUser(server, { username: 'iki' })];
    const clients = await Promise.all(users.map((u) => connect(server, { token: u.accessToken })));
    const published = () => clients.map((c) => c.of('update:published'));
    // Waits until every client has heard `count` announcements, for at most 30 s.
    const heard = async (count) => {
      const deadline = Date.now() + 30000;
      while (published().some((p) => p.length < count) && Date.now() < deadline) await sleep(50);
      return published();
    };

    await sleep(PERIOD + 1000);
    assert.deepEqual(published(), [[], []], 'the version at start is not announced');

    writeFileSync(feed, 'files: []\r\nversion:   "1.1.0"  \r\npath: x\r\n');
    const started = Date.now();
    assert.deepEqual(await heard(1), [[{ version: '"1.1.0"' }], [{ version: '"1.1.0"' }]]);
    // Within the look after the write, not a later one; a busy machine may add some seconds.
    assert.ok(Date.now() - started < 2 * PERIOD, `${Date.now() - started} ms`);

    unlinkSync(feed);
    await sleep(PERIOD + 500);
    writeFileSync(feed, 'version: "1.1.0"\n');
    await sleep(PERIOD + 500);
    assert.equal(published()[0].length, 1, 'a removed file and the same version again announce nothing');

    writeFileSync(feed, 'version: 1.0.9\r');
    assert.deepEqual((await heard(2)).map((p) => p[1]), [{ version: '1.0.9' }, { version: '1.0.9' }]);
    clients.forEach((c) => c.close());
  } finally {
    await server.stop();
    rmSync(updates, { recursive: true, force: true });
  }
});
