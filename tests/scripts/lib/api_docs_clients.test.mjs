// The clients that people generate from docs/api/openapi.yaml compile and check what the server
// takes: @hey-api/openapi-ts with its zod plugin and an SDK that validates with it, and
// openapi-typescript's types, are generated from the document and compiled with `tsc --strict`
// together with a few lines a client writes with them; the generated zod validators of the
// document's patterns are then run on texts the server takes and refuses. Run by
// tests/scripts/api_docs_test.sh; KOVRA_API_DOCS_DIR names another docs/api folder.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

const modules = fileURLToPath(new URL('../../api/node_modules/', import.meta.url));
const require = createRequire(join(modules, '..', 'package.json'));
const docs = process.env.KOVRA_API_DOCS_DIR ?? fileURLToPath(new URL('../../../docs/api/', import.meta.url));
const input = join(docs, 'openapi.yaml');

const work = mkdtempSync(join(tmpdir(), 'kovra-api-clients.'));
process.on('exit', () => rmSync(work, { recursive: true, force: true }));
// The generated files import "zod" and the type checker's own libraries: the suite's modules.
symlinkSync(modules, join(work, 'node_modules'), 'dir');

// What a client writes with the generated code: a move of one card, a page size as a number, the
// validating SDK's call. A type the document makes too narrow (a tuple of 500 ids) or too wide
// fails to compile here.
const USE = `
import type { TasksMove, ListActivityData, ListChannelMessagesData, ListDirectMessagesData, GetDiscoverNewsData,
  ListGroupMessagesData, ListNotesData, ListScreenshotsData } from './hey/types.gen';
import { zTasksMove, zAuthRegistrationFields } from './hey/zod.gen';
import { moveTask } from './hey/sdk.gen';
import type { components, operations } from './ots';

const move: TasksMove = { order: ['task-1'] };
const named: components['schemas']['TasksMove'] = { order: ['task-1', 'task-2'] };
const parsed: { order?: string[] | null } = zTasksMove.parse(move);
const password: string = zAuthRegistrationFields.shape.password.parse('Parola123');
const pages: [
  NonNullable<ListActivityData['query']>['limit'], NonNullable<ListChannelMessagesData['query']>['limit'],
  NonNullable<ListDirectMessagesData['query']>['limit'], NonNullable<GetDiscoverNewsData['query']>['limit'],
  NonNullable<ListGroupMessagesData['query']>['limit'], NonNullable<ListNotesData['query']>['limit'],
  NonNullable<ListScreenshotsData['query']>['limit'],
] = [20, 100, 50, 24, 50, 200, 60];
const pagesNamed: NonNullable<operations['list_notes']['parameters']['query']>['limit'] = 500;
export const used = [move, named, parsed, password, pages, pagesNamed, moveTask];
`;

const TSCONFIG = {
  compilerOptions: {
    strict: true,
    target: 'es2022',
    module: 'esnext',
    moduleResolution: 'bundler',
    lib: ['es2022', 'dom', 'dom.iterable'],
    types: [],
    noEmit: true,
    skipLibCheck: true,
  },
  include: ['hey', 'ots.ts', 'use.ts'],
};

// An ES module of the suite's modules, by its package's name.
function load(name) {
  const { exports } = JSON.parse(readFileSync(join(modules, name, 'package.json'), 'utf8'));
  return import(pathToFileURL(join(modules, name, exports['.'].import)).href);
}

let generated;
// Generates both clients once (the tests below share them).
function generate() {
  generated ??= (async () => {
    const { createClient } = await load('@hey-api/openapi-ts');
    await createClient({
      input,
      output: join(work, 'hey'),
      logs: { level: 'silent' },
      plugins: ['@hey-api/client-fetch', 'zod', { name: '@hey-api/sdk', validator: true }],
    });
    const { default: openapiTS, astToString } = await load('openapi-typescript');
    writeFileSync(join(work, 'ots.ts'), astToString(await openapiTS(pathToFileURL(input))));
    writeFileSync(join(work, 'use.ts'), USE);
    writeFileSync(join(work, 'tsconfig.json'), JSON.stringify(TSCONFIG));
  })();
  return generated;
}

test('the generated clients compile with tsc --strict, with the types a client writes', { timeout: 120000 }, async () => {
  await generate();
  const tsc = require.resolve('typescript/bin/tsc');
  try {
    await promisify(execFile)(process.execPath, [tsc, '-p', work, '--pretty', 'false'], { maxBuffer: 1 << 24 });
  } catch (e) {
    const errors = `${e.stdout ?? ''}${e.stderr ?? ''}`.split('\n').filter(Boolean);
    assert.fail(`${errors.length} lines of tsc errors:\n${errors.slice(0, 30).join('\n')}`);
  }
});

// The generated zod module, made JavaScript and loaded.
async function zodModule() {
  await generate();
  const ts = require('typescript');
  const source = readFileSync(join(work, 'hey', 'zod.gen.ts'), 'utf8');
  const { outputText } = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } });
  const file = join(work, 'zod.gen.mjs');
  writeFileSync(file, outputText);
  return import(pathToFileURL(file).href);
}

// [schema, value, taken]: as the server takes or refuses the value for its shape.
const cases = [
  ...[['Parola123', true], ['Şifre1234', true], ['parola123', false], ['PAROLA123', false], ['Parolaaaa', false],
    ['Pa1', false], ['\n\nParola1', true], ['1\u2028aÇ bbbb', true]].map(([v, taken]) => ['password', v, taken]),
  ...[[{ userId: 'x' }, true], [{ userId: '\ufeff' }, true], [{ userId: ' \u2028\u3000\x85' }, false], [{ username: '@ @' }, true],
    [{ username: ' @@ ' }, false], [{ username: '@\u2029@' }, true], [{ username: '@\ufeff' }, true], [{}, false]]
    .map(([v, taken]) => ['friend', v, taken]),
  ...[['👍', true], ['👍 ', false], ['\u2028', false], ['\x85', false], ['\ufeff', false], ['a\u2029b', false]]
    .map(([v, taken]) => ['emoji', v, taken]),
];

test('the generated zod validators keep the rules of the patterns', { timeout: 120000 }, async () => {
  const z = await zodModule();
  const emoji = z.zReactToChannelMessageBody?.shape?.emoji;
  assert.ok(emoji, 'the reaction body has a zod schema of its own');
  const schemas = { password: z.zAuthRegistrationFields.shape.password, friend: z.zFriendsRequestTarget, emoji };
  const wrong = cases
    .filter(([schema, value, taken]) => schemas[schema].safeParse(value).success !== taken)
    .map(([schema, value, taken]) => `${schema} ${JSON.stringify(value)}: ${taken ? 'refused' : 'taken'}`);
  assert.deepEqual(wrong, []);
});
