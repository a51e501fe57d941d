// Driven by run.sh, which provides a cluster with pg_stat_statements loaded. Builds a world
// through the routes (an owner and a member, an organization, a project with its channels, a
// direct conversation, a board, a release draft), then for each route: resets the statistics,
// sends BENCH_REPEAT requests one after another and reads back the statements the server ran.
import { createHash, randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { startWorld } from '../../tests/api/messages-fixture.mjs';

const REPEAT = Number(process.env.BENCH_REPEAT ?? 5);
const w = await startWorld({ sahip: {}, uye: {} });
// A failed step ends the run with the server stopped.
const fail = async (err) => {
  console.error(err);
  await w.stop();
  process.exit(1);
};
process.on('uncaughtException', fail);
process.on('unhandledRejection', fail);
w.sql('CREATE EXTENSION IF NOT EXISTS pg_stat_statements');

const expect = async (promise, status, what) => {
  const r = await promise;
  if (r.status !== status) throw new Error(`${what}: ${r.status} ${r.text}`);
  return r.json;
};
const org = `/organizations/${w.org}`;
const project = `${org}/projects/${w.p1}`;
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The statements of this database since the last reset: the statistics' own and the session
// settings a new pooled connection runs first are left out.
const reset = () => w.sql('SELECT pg_stat_statements_reset()');
const statements = () => JSON.parse(w.sql(`SELECT coalesce(json_agg(x ORDER BY x.queryid), '[]') FROM (
    SELECT s.queryid::text AS queryid, sum(s.calls)::int AS calls, min(left(regexp_replace(s.query, '\\s+', ' ', 'g'), 90)) AS text
    FROM pg_stat_statements s JOIN pg_database d ON d.oid = s.dbid
    WHERE d.datname = current_database() AND s.query NOT ILIKE '%pg_stat_statements%' AND s.query NOT LIKE 'SET %'
    GROUP BY s.queryid) x`).trim());

const results = [];
// Runs `request(i)` REPEAT times after `prepare(i)` has run for every i, counting only the requests.
async function measure(name, request, prepare = async () => {}) {
  const ready = [];
  for (let i = 0; i < REPEAT; i++) ready.push(await prepare(i));
  reset();
  for (let i = 0; i < REPEAT; i++) await request(i, ready[i]);
  const rows = statements();
  const total = rows.reduce((n, r) => n + r.calls, 0);
  results.push({ name, total, rows });
  console.log(`${name.padEnd(34)} ${String(REPEAT).padStart(3)} requests  ${(total / REPEAT).toFixed(2).padStart(6)} statements a request`);
}

// An idle stretch first: what the server runs by itself in that time would be counted in every route.
await measure('(nothing, 100 ms a turn)', () => new Promise((r) => setTimeout(r, 100)));

// Channel messages.
const msgs = (rest = '') => w.path('text', rest);
const posted = [];
await measure('POST channel message', async (i) => posted.push(await expect(w.call('uye', 'POST', msgs('/messages'), { content: `mesaj ${i}` }), 201, 'post')));
await measure('GET channel messages (50)', () => expect(w.call('uye', 'GET', msgs('/messages?limit=50')), 200, 'list'));
await measure('GET channel messages before', () => expect(w.call('uye', 'GET', msgs(`/messages?limit=50&before=${posted[3].id}`)), 200, 'before'));
await measure('PATCH channel message', (i) => expect(w.call('uye', 'PATCH', msgs(`/messages/${posted[i].id}`), { content: `düzeltildi ${i}` }), 200, 'edit'));
await measure('POST channel reaction', (i) => expect(w.call('sahip', 'POST', msgs(`/messages/${posted[i].id}/reactions`), { emoji: '👍' }), 201, 'react'));
await measure('POST channel reply', (i) => expect(w.call('sahip', 'POST', msgs(`/messages/${posted[i].id}/replies`), { content: `yanıt ${i}` }), 201, 'reply'));
await measure('GET channel replies', (i) => expect(w.call('uye', 'GET', msgs(`/messages/${posted[i].id}/replies`)), 200, 'replies'));
await measure('GET channel search', () => expect(w.call('uye', 'GET', msgs('/search?q=mesaj')), 200, 'search'));
await measure('DELETE channel message', (i) => expect(w.call('uye', 'DELETE', msgs(`/messages/${posted[i].id}`)), 200, 'delete'));
await measure('GET channel tree', () => expect(w.call('uye', 'GET', `${project}/channels`), 200, 'tree'));

// Direct messages.
const conversation = await expect(w.call('sahip', 'POST', `${org}/direct`, { userId: w.users.uye.id, projectId: null }), 201, 'open');
const direct = (rest = '') => `${org}/direct/${conversation.id}${rest}`;
const sent = [];
await measure('POST direct (open again)', () => expect(w.call('sahip', 'POST', `${org}/direct`, { userId: w.users.uye.id, projectId: null }), 201, 'reopen'));
await measure('POST direct message', async (i) => sent.push(await expect(w.call('sahip', 'POST', direct('/messages'), { content: `merhaba ${i}` }), 201, 'send')));
await measure('GET direct conversations', () => expect(w.call('uye', 'GET', `${org}/direct`), 200, 'conversations'));
await measure('GET direct messages', () => expect(w.call('uye', 'GET', direct('/messages')), 200, 'direct list'));
await measure('PATCH direct message', (i) => expect(w.call('sahip', 'PATCH', direct(`/messages/${sent[i].id}`), { content: `düzeltildi ${i}` }), 200, 'direct edit'));
await measure('POST direct reaction', (i) => expect(w.call('uye', 'POST', direct(`/messages/${sent[i].id}/reactions`), { emoji: '🎉' }), 201, 'direct react'));
await measure('POST direct read', () => expect(w.call('uye', 'POST', direct('/read')), 201, 'read'));
await measure('DELETE direct message', (i) => expect(w.call('sahip', 'DELETE', direct(`/messages/${sent[i].id}`)), 200, 'direct delete'));

// Boards and tasks.
const board = await expect(w.call('sahip', 'POST', `${project}/boards`, { name: 'Pano' }), 201, 'board');
const boardPath = (rest = '') => `${project}/boards/${board.id}${rest}`;
const tasks = [];
await measure('POST task', async (i) => tasks.push(await expect(w.call('sahip', 'POST', boardPath('/tasks'), { title: `İş ${i}` }), 201, 'task')));
await measure('GET boards', () => expect(w.call('uye', 'GET', `${project}/boards`), 200, 'boards'));
await measure('GET board', () => expect(w.call('uye', 'GET', boardPath()), 200, 'board'));
await measure('PATCH task', (i) => expect(w.call('sahip', 'PATCH', boardPath(`/tasks/${tasks[i].id}`), { title: `İş ${i} düzeltildi`, points: 3 }), 200, 'task edit'));
await measure('PATCH task move', (i) => expect(w.call('sahip', 'PATCH', boardPath(`/tasks/${tasks[i].id}/move`),
  { status: 'REVIEW', order: tasks.map((t) => t.id).reverse() }), 200, 'move'));
const comments = [];
await measure('POST task comment', async (i) => comments.push(await expect(w.call('sahip', 'POST', boardPath(`/tasks/${tasks[0].id}/comments`), { content: `yorum ${i}` }), 201, 'comment')));
await measure('GET task comments', () => expect(w.call('uye', 'GET', boardPath(`/tasks/${tasks[0].id}/comments`)), 200, 'comments'));
await measure('DELETE task', (i) => expect(w.call('sahip', 'DELETE', boardPath(`/tasks/${tasks[i].id}`)), 200, 'task delete'));

// Releases: each draft holds one small file of one chunk.
const releases = (rest = '') => `${project}/releases${rest}`;
const newDraft = async (i) => {
  const bytes = randomBytes(1024 + i);
  const hash = sha256(bytes);
  const body = { channel: 'stable', version: `v${i}.${Date.now()}`, executable: 'Game.exe', files: [{ path: 'Game.exe', size: bytes.length, chunks: [hash] }] };
  return { body, bytes, hash };
};
const drafts = [];
await measure('POST release (draft)', async (i, d) => drafts.push({ ...d, release: (await expect(w.call('sahip', 'POST', releases(), d.body), 201, 'draft')).release }), newDraft);
await measure('PUT release chunk', (i) => expect(w.call('sahip', 'PUT', releases(`/${drafts[i].release.id}/chunks/${drafts[i].hash}`), undefined,
  { raw: drafts[i].bytes, headers: { authorization: `Bearer ${w.users.sahip.token}`, 'content-type': 'application/octet-stream' } }), 200, 'chunk'));
await measure('POST release publish', (i) => expect(w.call('sahip', 'POST', releases(`/${drafts[i].release.id}/publish`), {}), 201, 'publish'));
await measure('GET releases', () => expect(w.call('sahip', 'GET', releases()), 200, 'releases'));
await measure('GET release', (i) => expect(w.call('sahip', 'GET', releases(`/${drafts[i].release.id}`)), 200, 'release'));
await measure('GET release manifest', (i) => expect(w.call('sahip', 'GET', releases(`/${drafts[i].release.id}/manifest`)), 200, 'manifest'));
await measure('GET release chunk', async (i) => {
  const r = await w.call('sahip', 'GET', releases(`/chunks/${drafts[i].hash}`));
  if (r.status !== 200) throw new Error(`chunk download: ${r.status}`);
});

if (process.env.BENCH_OUT) {
  const lines = results.flatMap(({ name, total, rows }) => [`## ${name}: ${total} statements in ${REPEAT} requests`,
    ...rows.map((r) => `${r.queryid}\t${r.calls}\t${r.text}`)]);
  writeFileSync(process.env.BENCH_OUT, lines.join('\n') + '\n');
}
await w.stop();
