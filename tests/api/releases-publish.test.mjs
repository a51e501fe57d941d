// Publishing and the live release with the events, hub posts and activities they send; the
// latest map's key order; the diff's choice of the release it compares with; the manifest's
// entity tag; edits, deletes with the live hand-over and the sweep they schedule; install reports.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { heard } from './notes-fixture.mjs';
import { chunkFile, draft, random, releaseCast, releases, storeChunk } from './releases-fixture.mjs';
import { q } from './lib/sql.mjs';
import { sleep } from './lib/stream.mjs';

const c = releaseCast();
const names = (client) => client.names().filter((n) => /^(release:|activity:new|hub:changed)/.test(n));
const listen = (change) => heard(c, ['publisher', 'reader', 'outsider'], names, change);
const publish = (r) => c.call('publisher', 'POST', releases(c, `/${r.release.id}/publish`));
const stored = (chunks, opts) => {
  for (const b of chunks) storeChunk(c, b);
  return draft(c, chunks, opts);
};
// The member names of the object that begins at `at` in a JSON text, in the order the text holds
// them (JSON.parse would list index-like names first whatever the server sent).
const rawKeys = (text, at) => {
  const keys = [];
  let depth = 0;
  for (let i = at; i < text.length; i += 1) {
    const ch = text[i];
    if (ch === '"') {
      let end = i + 1;
      while (text[end] !== '"') end += text[end] === '\\' ? 2 : 1;
      if (depth === 1 && text[end + 1] === ':') keys.push(JSON.parse(text.slice(i, end + 1)));
      i = end;
    } else if (ch === '{' || ch === '[') {
      depth += 1;
    } else if (ch === '}' || ch === ']') {
      depth -= 1;
      if (depth === 0) break;
    }
  }
  return keys;
};
const posts = (id) => c.sql(`SELECT content FROM "ProjectPost" WHERE "releaseId" = ${q(id)} ORDER BY "createdAt"`);

test('publishing into a new channel goes live; a later one waits for set_release_live', async () => {
  const first = await stored([random(50)], { channel: 'ch1', version: '1.0', extra: { notes: '  Yeni  ' } });
  const { answer, out } = await listen(() => publish(first));
  assert.equal(answer.status, 201);
  assert.equal(answer.json.status, 'PUBLISHED');
  assert.ok(answer.json.publishedAt && answer.json.liveAt);
  assert.deepEqual(out, {
    publisher: ['release:published', 'release:live', 'hub:changed'],
    reader: ['release:published', 'release:live', 'activity:new', 'hub:changed'],
    outsider: [],
  });
  assert.equal(posts(first.release.id), '🚀 **1.0** · ch1 yayınlandı ve canlıya alındı\n\nYeni');

  const second = await stored([random(50)], { channel: 'ch1', version: '1.1' });
  const later = await listen(() => publish(second));
  assert.equal(later.answer.json.liveAt, null);
  assert.deepEqual(later.out.reader, ['release:published', 'activity:new', 'hub:changed']);
  const live = await listen(() => c.call('publisher', 'POST', releases(c, `/${second.release.id}/live`)));
  assert.equal(live.answer.status, 201);
  assert.deepEqual(live.out.reader, ['release:live', 'activity:new', 'hub:changed']);
  const old = await c.call('publisher', 'GET', releases(c, `/${first.release.id}`));
  assert.equal(old.json.liveAt, null);
  assert.equal(old.json.updatedAt, live.answer.json.liveAt);
  const repeat = await listen(() => c.call('publisher', 'POST', releases(c, `/${second.release.id}/live`)));
  assert.deepEqual([repeat.answer.json.liveAt, repeat.out.reader], [live.answer.json.liveAt, []]);
});

test('refused publishes change nothing and send nothing', async () => {
  const incomplete = await draft(c, [random(10), random(10), random(10)], { channel: 'ch2' });
  const { answer, out } = await listen(() => publish(incomplete));
  assert.equal(answer.status, 409);
  assert.deepEqual(answer.json, { code: 'RELEASE_INCOMPLETE', message: '3 parça henüz yüklenmedi.', missing: 3 });
  assert.deepEqual(out, { publisher: [], reader: [], outsider: [] });
  assert.equal((await c.call('publisher', 'GET', releases(c, `/${incomplete.release.id}`))).json.status, 'DRAFT');
  assert.equal(posts(incomplete.release.id), '');
  const done = await stored([random(10)], { channel: 'ch2' });
  assert.equal((await publish(done)).status, 201);
  const twice = await listen(() => publish(done));
  assert.deepEqual([twice.answer.status, twice.answer.json.code, twice.out.reader], [409, 'RELEASE_NOT_DRAFT', []]);
  assert.equal((await c.call('reader', 'POST', releases(c, `/${done.release.id}/publish`))).status, 403);
});

test('latest lists index-like channels first; the diff compares with the release before in its channel', async () => {
  const made = {};
  const ours = ['beta', '10', 'Kararlı', '2', '01', '4294967295'];
  for (const channel of ours) {
    made[channel] = await stored([random(20)], { channel, version: '1' });
    await publish(made[channel]);
  }
  const list = await c.call('reader', 'GET', releases(c));
  const keys = Object.keys(list.json.latest);
  assert.deepEqual(keys.filter((k) => ['beta', '10', '2'].includes(k)), ['2', '10', 'beta']);
  // As sent: the array indices 2 and 10 first, then the other names in the order the channels
  // were found (the order of "channels").
  const sent = rawKeys(list.text, list.text.indexOf('"latest":') + '"latest":'.length);
  assert.equal(sent.length, keys.length);
  const others = list.json.channels.filter((k) => ours.includes(k) && !['2', '10'].includes(k));
  assert.deepEqual(sent.filter((k) => ours.includes(k)), ['2', '10', ...others]);
  assert.deepEqual(list.json.permissions, { publish: false, download: true });

  const a1 = await stored([random(30), random(40)], { channel: 'A', version: '1' });
  await publish(a1);
  const b1 = await stored([random(30)], { channel: 'B', version: '1' });
  await publish(b1);
  const a2 = await stored([random(31)], { channel: 'A', version: '2' });
  await publish(a2);
  const diff = await c.call('reader', 'GET', releases(c, `/${a2.release.id}/diff`));
  assert.equal(diff.status, 200);
  assert.deepEqual(Object.keys(diff.json), ['against', 'added', 'removed', 'changed', 'unchanged', 'addedBytes', 'removedBytes',
    'changedBytes', 'downloadBytes', 'files', 'truncated']);
  assert.equal(diff.json.against.id, a1.release.id);
  assert.deepEqual([diff.json.changed, diff.json.removed, diff.json.changedBytes], [1, 1, 31]);
  const self = await c.call('reader', 'GET', releases(c, `/${a2.release.id}/diff?against=${a2.release.id}`));
  assert.deepEqual([self.json.against, self.json.added], [null, 1]);
  const draftBase = await draft(c, [random(5)], { channel: 'A' });
  assert.equal((await c.call('reader', 'GET', releases(c, `/${draftBase.release.id}/diff`))).status, 404);
  assert.equal((await c.call('publisher', 'GET', releases(c, `/${draftBase.release.id}/diff`))).json.against.id, a2.release.id);
});

test('the manifest is revalidated by its entity tag, which a launchArgs edit changes', async () => {
  const r = await stored([random(10)], { channel: 'etag', extra: { launchArgs: '-a' } });
  const path = releases(c, `/${r.release.id}/manifest`);
  const first = await c.call('publisher', 'GET', path);
  assert.equal(first.headers.get('cache-control'), 'private, no-cache');
  const etag = first.headers.get('etag');
  assert.match(etag, /^"[0-9a-f]{64}"$/);
  assert.equal(first.json.launchArgs, '-a');
  const same = await c.call('publisher', 'GET', path, undefined, { headers: { 'if-none-match': etag } });
  assert.deepEqual([same.status, same.text, same.headers.get('etag')], [304, '', etag]);
  const edited = await c.call('publisher', 'PATCH', releases(c, `/${r.release.id}`), { launchArgs: '  -b  ' });
  assert.equal(edited.json.launchArgs, '-b');
  const after = await c.call('publisher', 'GET', path, undefined, { headers: { 'if-none-match': etag } });
  assert.equal(after.status, 200);
  assert.notEqual(after.headers.get('etag'), etag);
  assert.equal(after.json.launchArgs, '-b');
  await c.call('publisher', 'PATCH', releases(c, `/${r.release.id}`), { launchArgs: '' });
  assert.equal('launchArgs' in (await c.call('publisher', 'GET', path)).json, false);
});

test('edits: a draft may be renamed, a published release may not; null keys', async () => {
  const r = await stored([random(10)], { channel: 'edit', version: '1', extra: { notes: 'n' } });
  const renamed = await c.call('publisher', 'PATCH', releases(c, `/${r.release.id}`), { channel: 'Edit  Two ', version: '2', notes: null, overlay: null });
  assert.deepEqual([renamed.status, renamed.json.channel, renamed.json.version, renamed.json.notes, renamed.json.overlay],
                   [200, 'Edit Two', '2', null, true]);
  await publish(r);
  const refused = await c.call('publisher', 'PATCH', releases(c, `/${r.release.id}`), { version: '3' });
  assert.deepEqual([refused.status, refused.json.code], [409, 'RELEASE_NOT_DRAFT']);
  const kept = await c.call('publisher', 'PATCH', releases(c, `/${r.release.id}`), { channel: 'Edit   Two', version: null });
  assert.deepEqual([kept.status, kept.json.version], [200, '2']);
  const bad = await c.call('publisher', 'PATCH', releases(c, `/${r.release.id}`), { channel: 5, version: 5 });
  assert.deepEqual(bad.json, { code: 'VALIDATION_ERROR', message: 'Girdi alanlarını kontrol edin.', field: 'channel' });
});

test('deleting the live release hands the mark on; the sweep then takes chunks nobody needs', async () => {
  const chunk = random(64);
  const t1 = await stored([random(10)], { channel: 'del', version: '1' });
  await publish(t1);
  const t2 = await stored([random(10)], { channel: 'del', version: '2' });
  await publish(t2);
  const t3 = await stored([chunk], { channel: 'del', version: '3' });
  await publish(t3);
  await c.call('publisher', 'POST', releases(c, `/${t3.release.id}/live`));
  // the chunk rows of the release to delete are old enough to go
  c.sql(`UPDATE "ReleaseChunk" SET "createdAt" = now() - interval '1 hour' WHERE hash = ${q(t3.hashes[0])}`);
  const { answer, out } = await listen(() => c.call('publisher', 'DELETE', releases(c, `/${t3.release.id}`)));
  assert.deepEqual(answer.json, { ok: true });
  assert.deepEqual(out.reader.slice(0, 2), ['release:deleted', 'release:live']);
  assert.notEqual((await c.call('publisher', 'GET', releases(c, `/${t2.release.id}`))).json.liveAt, null);
  assert.equal((await c.call('publisher', 'DELETE', releases(c, `/${t3.release.id}`))).status, 404);
  let gone = false;
  for (const deadline = Date.now() + 60000; !gone && Date.now() < deadline; ) {
    await sleep(100);
    gone = !existsSync(chunkFile(c, t3.hashes[0]));
  }
  assert.ok(gone, 'the chunk file went with the delayed sweep');
  assert.equal(c.sql(`SELECT count(*) FROM "ReleaseChunk" WHERE hash = ${q(t3.hashes[0])}`), '0');
  assert.ok(existsSync(chunkFile(c, t2.hashes[0])), 'chunks still referenced stay');
});

test('install reports add up, also in parallel, and are listed for publishers', async () => {
  const r = await stored([random(10)], { channel: 'inst' });
  await publish(r);
  const report = (body) => c.call('reader', 'POST', releases(c, `/${r.release.id}/installed`), body);
  const all = await Promise.all(Array.from({ length: 20 }, () => report({ deviceId: 'pc-1', status: 'INSTALLED', playSeconds: 300 })));
  assert.ok(all.every((a) => a.status === 200));
  const last = await report({ deviceId: 'pc-1', status: 'UPDATING', launched: true, clientVersion: '2.0' });
  assert.deepEqual(Object.keys(last.json), ['deviceId', 'releaseId', 'channel', 'version', 'status', 'pinned', 'installedAt', 'lastLaunchedAt', 'playSeconds']);
  assert.equal(last.json.playSeconds, 6000);
  assert.notEqual(last.json.lastLaunchedAt, null);
  const bad = [[{ deviceId: 'a b', status: 'INSTALLED' }, 'deviceId'], [{ deviceId: 'x', status: 'installed' }, 'status'],
    [{ deviceId: 'x', status: 'FAILED', playSeconds: 1.5 }, 'playSeconds'], [{ deviceId: 'x', status: 'FAILED', playSeconds: 604801 }, 'playSeconds']];
  for (const [body, field] of bad) assert.equal((await report(body)).json.field, field);
  const list = await c.call('publisher', 'GET', releases(c, '/installs'));
  const mine = list.json.installs.find((i) => i.deviceId === 'pc-1');
  assert.deepEqual([mine.status, mine.clientVersion, mine.user.id], ['UPDATING', '2.0', c.users.reader.id]);
  assert.equal((await c.call('reader', 'GET', releases(c, '/installs'))).status, 403);
});

test('the diff finds the release before in its channel whatever the database\'s date style', async () => {
  const made = [];
  for (const [n, at] of ['2026-03-04 10:00:00', '2026-04-01 10:00:00', '2026-03-05 10:00:00.25'].entries()) {
    const r = await stored([random(12)], { channel: 'styled', version: String(n + 1) });
    await publish(r);
    c.sql(`UPDATE "Release" SET "publishedAt" = '${at}' WHERE id = ${q(r.release.id)}`);
    made.push(r.release.id);
  }
  // The 5th of March read back month first is the 3rd of May, after the 1st of April.
  const database = `"${c.server.db.name}"`;
  try {
    for (const style of ['German, MDY', 'SQL, YMD', 'Postgres, DMY']) {
      c.sql(`ALTER DATABASE ${database} SET DateStyle = '${style}'`);
      await c.server.restart();
      const diff = await c.call('reader', 'GET', releases(c, `/${made[2]}/diff`));
      assert.deepEqual([diff.status, diff.json.against?.id], [200, made[0]], style);
    }
  } finally {
    c.sql(`ALTER DATABASE ${database} RESET DateStyle`);
    await c.server.restart();
  }
});
