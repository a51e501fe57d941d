// The request schemas of docs/api/openapi.yaml hold the server's rules where JSON Schema can say
// them: each body below is accepted or refused by its operation's schema as the server takes or
// refuses it for its shape, and a length the server counts in characters is a bound in code points
// (maxLength) the server's count (x-kovra-max-characters) never exceeds. Run by
// tests/scripts/api_docs_test.sh.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../api/package.json', import.meta.url));
const doc = require('js-yaml').load(readFileSync(new URL('../../../docs/api/openapi.yaml', import.meta.url), 'utf8'));
const Ajv2020 = require('ajv/dist/2020').default;
const ajv = new Ajv2020({ strict: false, allErrors: true });
require('ajv-formats').default(ajv);
ajv.addSchema(doc, 'openapi');

const escape = (part) => part.replaceAll('~', '~0').replaceAll('/', '~1');
// The validator of the JSON request body of the operation `operationId`.
function bodySchema(operationId) {
  for (const [path, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      if (op?.operationId !== operationId) continue;
      let where = ['paths', path, method, 'requestBody'];
      let body = op.requestBody;
      if (body.$ref) {
        where = body.$ref.slice(2).split('/');
        body = where.reduce((n, p) => n[p], doc);
      }
      return ajv.compile({ $ref: `openapi#/${[...where, 'content', 'application/json', 'schema'].map(escape).join('/')}` });
    }
  }
  throw new Error(`no operation ${operationId}`);
}

const account = { email: 'ayse@example.com', username: 'ayse', displayName: 'Ayşe', passwordConfirm: 'x' };
const files = [{ path: 'Oyun.exe', size: 5, chunks: ['2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824'] }];
const release = { channel: 'stable', version: '1.0.0', executable: 'Oyun.exe', files };
const heart = '\u2764\ufe0f';
// [operation, body, taken]: taken is whether the server takes the body's shape.
const cases = [
  ['create_upload', { data: 'data:text/plain;base64,TWVyaGFiYQ==' }, true],
  ['create_upload', { name: 7, type: ['text/plain'], data: 'data:text/plain;base64,TWVyaGFiYQ==' }, true],
  ['create_upload', { name: 'a.txt', data: 'TWVyaGFiYQ==' }, false],
  ['create_upload', { data: 5 }, false],
  ['create_upload', { data: { url: 'data:text/plain;base64,TWVyaGFiYQ==' } }, false],
  ['enable_two_factor', { code: '012345' }, true],
  ['enable_two_factor', { code: '01234\ufe0f5' }, true],
  ['enable_two_factor', { code: '12345' }, false],
  ['enable_two_factor', { code: '1234567' }, false],
  ['enable_two_factor', { code: '12345a' }, false],
  ['disable_two_factor', { code: 'abcdef' }, true],
  ['disable_two_factor', { code: '1234567890123' }, false],
  ['register', { ...account, password: 'Parola123' }, true],
  ['register', { ...account, password: 'Şifre1234' }, true],
  ['register', { ...account, password: 'parola123' }, false],
  ['register', { ...account, password: 'PAROLA123' }, false],
  ['register', { ...account, password: 'Parolaaaa' }, false],
  ['register', { ...account, password: 'Pa1' }, false],
  ['react_to_channel_message', { emoji: '👍' }, true],
  ['react_to_channel_message', { emoji: '👍 ' }, false],
  ['react_to_channel_message', { emoji: '\u3000' }, false],
  ['react_to_channel_message', { emoji: '\ufeff' }, false],
  ['toggle_direct_message_reaction', { emoji: '👍 👍' }, true],
  ['create_release', release, true],
  ['create_release', { ...release, executable: 'bin/Oyun.EXE' }, true],
  ['create_release', { ...release, executable: 'Oyun.exe.txt' }, false],
  ['create_release', { ...release, channel: 'kararlı sürüm' }, true],
  ['create_release', { ...release, channel: '-beta' }, false],
  ['create_release', { ...release, channel: 'a'.repeat(25) }, false],
  ['send_friend_request', { userId: '6c1e1f0a' }, true],
  ['send_friend_request', { username: '@ayse' }, true],
  ['send_friend_request', { userId: '  ', username: 'ayse' }, true],
  ['send_friend_request', { userId: 5, username: 'ayse' }, true],
  ['send_friend_request', { userId: 'x', username: 5 }, true],
  ['send_friend_request', { username: '@ @' }, true],
  ['send_friend_request', {}, false],
  ['send_friend_request', { username: ' @@ ' }, false],
  ['send_friend_request', { userId: ' ', username: '' }, false],
  ['send_friend_request', { userId: 5 }, false],
  ['set_role_permissions', { permissions: ['message.send', 7] }, true],
  ['set_role_permissions', { permissions: null }, true],
  ['set_role_permissions', {}, true],
  ['set_role_permissions', { permissions: 'message.send' }, false],
  ['set_role_permissions', { permissions: { 0: 'message.send' } }, false],
  ['move_task', { order: ['a', 'b'] }, true],
  ['move_task', { order: null, status: ['DONE'] }, true],
  ['move_task', { order: 'a,b' }, false],
  ['move_task', { order: ['a', 5] }, false],
  ['move_task', { order: [5, ...Array(500).fill('a')] }, false],
  ['move_task', { order: [...Array(500).fill('a'), 5, null] }, false],
  ['move_task', { order: Array(600).fill('a') }, true],
  ['logout', { refreshToken: null }, true],
  ['logout', { refreshToken: 5 }, false],
  // A role's name: 40 characters as the server counts them, up to 80 code points.
  ['create_role', { handle: 'dev', name: heart.repeat(40) }, true],
  ['create_role', { handle: 'dev', name: `${heart.repeat(40)}x` }, false],
];

test('each request schema takes the bodies the server takes and refuses the others', () => {
  const wrong = [];
  for (const [operation, body, taken] of cases) {
    const v = bodySchema(operation);
    if (v(body) !== taken) wrong.push(`${operation} ${JSON.stringify(body)}: ${taken ? 'refused' : 'taken'} by the schema`);
  }
  assert.deepEqual(wrong, []);
});

test("a text's maxLength allows the server's count of characters with a variation selector after each, its minLength is its least count", () => {
  const wrong = [];
  const walk = (node, at) => {
    if (Array.isArray(node)) return node.forEach((n, i) => walk(n, `${at}/${i}`));
    if (!node || typeof node !== 'object') return;
    const count = node['x-kovra-max-characters'];
    if (count !== undefined && node.maxLength !== 2 * count) wrong.push(`${at}: maxLength ${node.maxLength}, ${count} characters`);
    // A minimum is said in the server's count as well: the fewest code points are as many.
    const fewest = node['x-kovra-min-characters'];
    if (fewest !== undefined && node.minLength !== fewest) wrong.push(`${at}: minLength ${node.minLength}, at least ${fewest} characters`);
    if (count !== undefined && node.minLength > 1 && fewest === undefined) wrong.push(`${at}: minLength ${node.minLength} without x-kovra-min-characters`);
    for (const [k, v] of Object.entries(node)) walk(v, `${at}/${k}`);
  };
  walk(doc, '#');
  assert.deepEqual(wrong, []);
});

// The server takes a date that matches its broad pattern (with a look-ahead and back-references
// that engines such as RE2 cannot compile) and that it then reads with its pattern of a date's
// parts (on the trimmed text; both with ASCII white space); the reference writes the dates it
// takes as one pattern without them. Both are held to agree on a fixed sample of texts built from
// a date's pieces. (A local time the server's clock skips is refused too, which no pattern says.)
test("the reference's date pattern takes exactly the texts the server takes and reads", () => {
  const source = readFileSync(new URL('../../../apps/kovra-server/src/tasks/due_dates.cpp', import.meta.url), 'utf8');
  const ascii = (p) => p.replaceAll('[T\\s]', '[T\\t\\n\\v\\f\\r ]').replaceAll('\\s*', '[\\t\\n\\v\\f\\r ]*');
  const serverPattern = (name) => new RegExp(ascii(source.match(new RegExp(`${name} =\\s*R"\\((.*)\\)";`))[1]), 'u');
  const broad = serverPattern('ISO_DATE_PATTERN');
  const parts = serverPattern('ISO_DATE_PARTS_PATTERN');
  const server = { test: (text) => broad.test(text) && parts.test(text.trim()) };
  const found = new Set();
  const walk = (node) => {
    if (Array.isArray(node)) return node.forEach(walk);
    if (!node || typeof node !== 'object') return;
    if (typeof node.pattern === 'string' && node.pattern.startsWith('^\\d{4}(?:-(?:0[1-9]')) found.add(node.pattern);
    Object.values(node).forEach(walk);
  };
  walk(doc);
  assert.equal(found.size, 1, [...found].join('\n'));
  const documented = new RegExp([...found][0], 'u');
  assert.doesNotMatch([...found][0], /\(\?[=!<]|\\[1-9]/, 'no look-around, no back-reference');
  const pieces = ['2024', '+2024', '-0001', '-', '01', '12', '13', '00', '15', '31', '32', 'W', '05', '53', '54', '7', '8',
    '123', '366', '367', 'T', ' ', '\u3000', '10', '23', '24', '24:00', '2400', ':', '30', '59', '60', '.', ',', '5', 'Z',
    'z', '+', '03', '0330', '03:30', 'x', '_', '1', '9', '0', '\t', '\v', 't', '+002024', ':00'];
  let seed = 78;
  const next = (n) => {
    seed = (seed * 1103515245 + 12345) >>> 0;
    return Math.floor((seed / 2 ** 32) * n);
  };
  const differ = [];
  let taken = 0;
  for (let i = 0; i < 300000 && differ.length < 5; i++) {
    let text = ['2024', '+1999', '-0001', '20', '2024-', '202401', '2024-01-', '2024-01-01'][next(8)];
    for (let k = next(9); k > 0; k--) text += pieces[next(pieces.length)];
    const expected = server.test(text);
    if (expected) taken++;
    if (documented.test(text) !== expected) differ.push(`${JSON.stringify(text)}: the server ${expected ? 'takes' : 'refuses'} it`);
  }
  assert.deepEqual(differ, []);
  assert.ok(taken > 10000, `${taken} dates taken among the sample`);
});

// No PERMISSION_DENIED body holds the missing key in a member of its own (the message of the
// project permissions' refusal names it by its title; SERVER_FORBIDDEN's `permission` does).
test('no PERMISSION_DENIED answer promises a `permission` member', () => {
  const wrong = [];
  const walk = (node, at) => {
    if (Array.isArray(node)) return node.forEach((n, i) => walk(n, `${at}/${i}`));
    if (!node || typeof node !== 'object') return;
    const schema = JSON.stringify(node.content?.['application/json']?.schema ?? null);
    if (typeof node.description === 'string' && schema.includes('"const":"PERMISSION_DENIED"')) {
      if (/`permission`/.test(node.description)) wrong.push(`${at}: promises a \`permission\` member`);
    }
    for (const [k, v] of Object.entries(node)) walk(v, `${at}/${k}`);
  };
  walk(doc, '#');
  assert.deepEqual(wrong, []);
});
