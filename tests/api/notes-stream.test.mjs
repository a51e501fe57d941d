// "note:changed": which connected users receive which payload for each change, and two edits made
// from the same version at once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { castPerFile, heard as heardBy, texts } from './notes-fixture.mjs';

const WHO = ['ali', 'veli', 'outsider', 'stranger'];
const c = castPerFile({ ali: {}, veli: {}, outsider: { project: false }, stranger: { org: false } }, WHO);

const notes = (rest = '') => `${c.base()}/notes${rest}`;

const heard = (change) => heardBy(c, WHO, texts('note:changed'), change);

test('each change reaches its audience: the project for team notes, the author for private ones', async () => {
  const ev = (action, note, extra = {}) => JSON.stringify({ projectId: c.p.id, action, noteId: note.id, ...extra });
  const none = { outsider: [], stranger: [] };

  let { answer, out } = await heard(() => c.call('ali', 'POST', notes(), { visibility: 'TEAM', title: 't' }));
  const team = answer.json;
  const created = ev('created', team, { note: team });
  assert.deepEqual(out, { ali: [created], veli: [created], ...none });

  ({ answer, out } = await heard(() => c.call('ali', 'POST', notes(), { title: 'p' })));
  const priv = answer.json;
  assert.deepEqual(out, { ali: [ev('created', priv, { note: priv })], veli: [], ...none });

  ({ answer, out } = await heard(() => c.call('veli', 'PATCH', notes(`/${team.id}`), { pinned: true })));
  const updated = ev('updated', answer.json, { note: answer.json });
  assert.deepEqual(out, { ali: [updated], veli: [updated], ...none });

  // Team to private: the author gets the update, then every online member the withdrawal naming
  // the one who still sees it, the author included.
  ({ answer, out } = await heard(() => c.call('ali', 'PATCH', notes(`/${team.id}`), { visibility: 'PRIVATE' })));
  const withdrawn = ev('deleted', team, { hiddenFor: c.users.ali.id });
  assert.deepEqual(out, { ali: [ev('updated', answer.json, { note: answer.json }), withdrawn], veli: [withdrawn], ...none });

  ({ answer, out } = await heard(() => c.call('ali', 'PATCH', notes(`/${team.id}`), { title: 'still private' })));
  assert.deepEqual(out, { ali: [ev('updated', answer.json, { note: answer.json })], veli: [], ...none });

  ({ answer, out } = await heard(() => c.call('ali', 'PATCH', notes(`/${team.id}`), { visibility: 'TEAM' })));
  const back = ev('updated', answer.json, { note: answer.json });
  assert.deepEqual(out, { ali: [back], veli: [back], ...none });

  ({ out } = await heard(() => c.call('veli', 'DELETE', notes(`/${team.id}`))));
  assert.deepEqual(out, { ali: [ev('deleted', team)], veli: [ev('deleted', team)], ...none });

  ({ out } = await heard(() => c.call('ali', 'DELETE', notes(`/${priv.id}`))));
  assert.deepEqual(out, { ali: [ev('deleted', priv)], veli: [], ...none });

  // A refused change says nothing.
  const other = (await c.call('ali', 'POST', notes(), { visibility: 'TEAM' })).json;
  ({ out } = await heard(() => c.call('veli', 'PATCH', notes(`/${other.id}`), { version: 7 })));
  assert.deepEqual(out, { ali: [], veli: [], ...none });
});

test('two edits from the same version: one is written, the other gets the conflict with it', async () => {
  const n = (await c.call('ali', 'POST', notes(), { visibility: 'TEAM', title: 'v1' })).json;
  for (let round = 1; round <= 10; round++) {
    const [a, b] = await Promise.all([
      c.call('ali', 'PATCH', notes(`/${n.id}`), { title: `ali ${round}`, version: round }),
      c.call('veli', 'PATCH', notes(`/${n.id}`), { title: `veli ${round}`, version: round }),
    ]);
    const statuses = [a.status, b.status].sort();
    assert.deepEqual(statuses, [200, 409], `round ${round}: ${a.text} ${b.text}`);
    const [won, lost] = a.status === 200 ? [a, b] : [b, a];
    assert.equal(won.json.version, round + 1);
    assert.equal(lost.json.code, 'NOTE_CONFLICT');
    // Whether it read the note before or after the other was written, the loser gets the winner's edit.
    assert.deepEqual([lost.json.note.version, lost.json.note.title], [round + 1, won.json.title]);
  }
  const final = c.server.sql(`SELECT version FROM "ProjectNote" WHERE id = '${n.id}'`).trim();
  assert.equal(final, '11');
});
