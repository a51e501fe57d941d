// The channel routes' refusals of a channel that does not exist and of a caller who is not a
// member of the project, held to the words of the API reference route by route: the description
// of the status the server answers names its code and the case, and no other status of the route
// claims the case. Some routes check the caller's rights in the channel first (403
// PERMISSION_DENIED for both cases), others find the channel first (404).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { startWorld } from './messages-fixture.mjs';

const require = createRequire(import.meta.url);
const doc = require('js-yaml').load(readFileSync(new URL('../../docs/api/openapi.yaml', import.meta.url), 'utf8'));

// The words each case is told in, as the descriptions write them.
const CASES = { unknown: 'no live channel of the project', outsider: 'not a member of the project' };

const world = await startWorld({ owner: {}, outsider: { project: false } });
after(() => world.stop());

// A body that passes each route's own field checks, so that the answer is about the channel.
function body(template) {
  if (template.endsWith('/reactions')) return { emoji: '👍' };
  if (template.endsWith('/forward')) return { targetChannelId: world.channels.other };
  if (template.endsWith('/read')) return {};
  if (template.includes('/permissions/')) return { allow: [], deny: [] };
  if (template.endsWith('{channelId}')) return { name: 'yeni' };
  return { content: 'merhaba' };
}

test('each channel route answers an unknown channel and an outsider as its description says', async () => {
  const wrong = [];
  let routes = 0;
  for (const [template, item] of Object.entries(doc.paths)) {
    if (!template.startsWith('/organizations/{organizationId}/projects/{projectId}/channels/{channelId}')) continue;
    for (const method of ['get', 'post', 'put', 'patch', 'delete']) {
      const op = item[method];
      if (!op) continue;
      routes++;
      const path = (channel) =>
        template.replace('{organizationId}', world.org).replace('{projectId}', world.p1).replace('{channelId}', channel)
          .replace('{targetType}', 'ROLE').replace(/\{[^}]+\}/g, () => randomUUID());
      const sent = method === 'get' || method === 'delete' ? undefined : body(template);
      const answers = {
        unknown: await world.call('owner', method.toUpperCase(), path(randomUUID()), sent),
        outsider: await world.call('outsider', method.toUpperCase(), path(world.channels.text), sent),
      };
      for (const [what, r] of Object.entries(answers)) {
        const route = `${method.toUpperCase()} ${template} (${what}: ${r.status} ${r.json?.code})`;
        const said = (status) => {
          let response = op.responses[status];
          while (response?.$ref) response = response.$ref.slice(2).split('/').reduce((n, key) => n?.[key], doc);
          return String(response?.description ?? '');
        };
        if (r.status !== 403 && r.status !== 404) {
          wrong.push(`${route}: answered neither 403 nor 404`);
          continue;
        }
        if (!said(r.status).includes(`\`${r.json.code}\``) || !said(r.status).includes(CASES[what]))
          wrong.push(`${route}: its ${r.status} does not say "${CASES[what]}" with ${r.json.code}`);
        for (const other of Object.keys(op.responses))
          if (other !== String(r.status) && said(other).includes(CASES[what])) wrong.push(`${route}: its ${other} claims the case`);
      }
    }
  }
  assert.ok(routes >= 18, `${routes} channel routes`);
  assert.deepEqual(wrong, []);
});
