// The API references held to the server: every answer the harness receives is checked against
// docs/api/openapi.yaml, and every event and acknowledgement its socket clients see against
// docs/api/events.yaml. A violation is an AssertionError naming the route (or event), the status
// and the JSON path, thrown into the test that made the request.
//
// Every schema is compiled once per run: `node tests/api/lib/api-docs.mjs compile` (scripts/test
// runs it before the API suite) writes the validators of both documents as one module into
// tests/api/.api-docs/, named by the digest of the documents, with the documents as JSON; each test
// process loads that module. Without it (the documents changed since) a process compiles each
// schema itself, the first time an answer needs it. KOVRA_API_DOCS=off switches the checks off (to
// compare the suite's time with and without them).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// The validator and the YAML reader are loaded only by a process that compiles or reads YAML.
const require = createRequire(import.meta.url);
const loadYaml = (text) => require('js-yaml').load(text);

// Every route of the router and every event of the catalogue is documented: a request that reaches
// a route the reference lacks, or an event it lacks, fails its test, and the match with the route
// table and the event catalogue is checked both ways (tests/scripts/api_docs_test.sh). False only
// while references are being written.
export const DOCS_COMPLETE = true;

// KOVRA_API_DOCS_DIR names another folder of the two documents (the fixtures of the checks).
const DOCS = process.env.KOVRA_API_DOCS_DIR
  ? new URL(`file://${process.env.KOVRA_API_DOCS_DIR.replace(/\/?$/, '/')}`)
  : new URL('../../../docs/api/', import.meta.url);
export const enabled = process.env.KOVRA_API_DOCS !== 'off';

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const pointer = (parts) =>
  '#/' + parts.map((p) => encodeURIComponent(String(p).replaceAll('~', '~0').replaceAll('/', '~1'))).join('/');

// The value at a local reference ("#/components/…") of `doc`, following references to references,
// and the keys of where it stands: { node, where }.
export function resolve(doc, node, where) {
  while (node && typeof node.$ref === 'string' && node.$ref.startsWith('#/')) {
    where = node.$ref.slice(2).split('/').map((p) => p.replaceAll('~1', '/').replaceAll('~0', '~'));
    node = where.reduce((n, p) => n?.[p], doc);
  }
  return { node, where };
}

function describe(errors) {
  return errors
    .slice(0, 4)
    .map((e) => {
      const at = e.instancePath || '/';
      if (e.keyword === 'additionalProperties' || e.keyword === 'unevaluatedProperties') {
        return `${at}: undeclared key "${e.params.additionalProperty ?? e.params.unevaluatedProperty}"`;
      }
      return `${at}: ${e.message}${e.params?.allowedValues ? ` (${e.params.allowedValues.join(', ')})` : ''}`;
    })
    .join('; ');
}

// A variation selector (U+FE0E, U+FE0F).
export const isSelector = (c) => c === '\uFE0E' || c === '\uFE0F';

// The server's count of a text's characters: its code points, less each variation selector that
// follows a character other than a selector ("❤️" counts one).
export function characters(text) {
  let count = 0;
  let previous;
  for (const c of text) {
    const selector = isSelector(c);
    if (!(selector && previous !== undefined && !previous)) count++;
    previous = selector;
  }
  return count;
}

// Lengths are counted in code points, as JSON Schema says (ajv's default); the server's own
// count of characters is bounded by the schema's x-kovra-max-characters and x-kovra-min-characters,
// which every maxLength and minLength allow for. With `characters`, a text is held to those bounds
// as well (as the server holds a request's texts).
function makeAjv({ characters: counted = false, ...options } = {}) {
  const Ajv2020 = require('ajv/dist/2020').default;
  const ajv = new Ajv2020({ strict: false, allErrors: false, validateSchema: false, ...options });
  require('ajv-formats').default(ajv);
  if (counted) {
    ajv.addKeyword({ keyword: 'x-kovra-max-characters', type: 'string', schemaType: 'number', errors: false, validate: (n, text) => characters(text) <= n });
    ajv.addKeyword({ keyword: 'x-kovra-min-characters', type: 'string', schemaType: 'number', errors: false, validate: (n, text) => characters(text) >= n });
  }
  return ajv;
}

// The validators of a compiled module, by document ("openapi", "events") and pointer.
let precompiled;
const validatorOf = (name, ref) => precompiled?.[`${name}${ref}`];

// The checker of an OpenAPI document (a parsed object); `complete` as DOCS_COMPLETE says;
// `characters`: its validators hold texts to x-kovra-max-characters and x-kovra-min-characters too
// (none is precompiled).
export function openapiChecker(doc, { complete = DOCS_COMPLETE, compiled: useCompiled = false, characters: counted = false } = {}) {
  let ajv;
  const compiled = new Map();
  const validator = (where) => {
    const ref = pointer(where);
    let v = compiled.get(ref) ?? (useCompiled && !counted ? validatorOf('openapi', ref) : undefined);
    if (!v) {
      if (!ajv) {
        ajv = makeAjv({ characters: counted });
        ajv.addSchema(doc, 'openapi');
      }
      v = ajv.compile({ $ref: 'openapi' + ref });
    }
    compiled.set(ref, v);
    return v;
  };

  // Templates, the most literal first: at the first segment where two differ, a fixed segment
  // wins over a parameter, as the router chooses.
  const templates = Object.keys(doc.paths ?? {}).map((template) => {
    const segments = template.split('/');
    return {
      template,
      segments,
      regex: new RegExp('^' + segments.map((s) => (/^\{.+\}$/.test(s) ? '[^/]+' : s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))).join('/') + '$'),
    };
  });
  // Sorted by the pattern of their segments (0 fixed, 1 a parameter), a total order: of two
  // templates that both match a path, the one with the fixed segment where they first differ
  // comes first. (A comparison that called all other pairs equal left the sort's order to chance.)
  const shape = (t) => t.segments.map((s) => (s.startsWith('{') ? '1' : '0')).join('');
  templates.sort((a, b) => (shape(a) < shape(b) ? -1 : shape(a) > shape(b) ? 1 : a.template < b.template ? -1 : 1));

  // The operation of a request: { template, method, op, where } or undefined.
  function operation(method, target) {
    const path = target.split(/[?#]/)[0];
    const m = method.toLowerCase();
    for (const t of templates) {
      if (!t.regex.test(path)) continue;
      const item = doc.paths[t.template];
      let found = m;
      if (!item[m] && m === 'head' && item.get) found = 'get';
      if (!item[found]) return { template: t.template, method: m };
      return { template: t.template, method: found, op: item[found], where: ['paths', t.template, found] };
    }
    return undefined;
  }

  const mediaType = (header) => (header ?? '').split(';')[0].trim().toLowerCase();
  const declared = (content, type) =>
    Object.keys(content).find((k) => k === type || k === '*/*' || (k.endsWith('/*') && type.startsWith(k.slice(0, -1))));

  // A body of bytes that the reference allows to be empty says so with `minLength: 0` (an answer
  // of some routes, or a 404 that has a body on one condition and none on another, as JSON does not).
  const mayBeEmpty = (type, c) => type !== 'application/json' && c.schema?.minLength === 0;
  // Checks one exchange; returns the fault's text, or undefined when it holds (or is not documented).
  // `retryAfter`: the answer's Retry-After header, which its response must declare (a client waits
  // by it).
  function fault({ method, path, status, contentType, text, requestBody, retryAfter }) {
    const up = method.toUpperCase();
    if (up === 'OPTIONS') return undefined;
    const found = operation(up, path);
    if (!found?.op) {
      if (!complete) return undefined;
      // A path no route serves, or a method its path does not serve: the router's own answers.
      if (status === 404 || status === 405) return undefined;
      return `${up} ${path} ${status}: no operation of the reference serves this request`;
    }
    const route = `${found.method.toUpperCase()} ${found.template}`;
    const named = found.op.responses?.[String(status)];
    if (!named) {
      const listed = Object.keys(found.op.responses ?? {}).join(', ');
      return `${route} answered ${status}, a status the reference does not list for it (${listed})`;
    }
    const { node: response, where } = resolve(doc, named, [...found.where, 'responses', String(status)]);
    if (retryAfter != null && !Object.keys(response.headers ?? {}).some((h) => h.toLowerCase() === 'retry-after')) {
      return `${route} ${status}: the answer has a Retry-After header, the reference declares none`;
    }
    const content = response.content;
    const body = up === 'HEAD' ? '' : text;
    if (body !== '' && body !== undefined) {
      if (!content) return `${route} ${status}: the answer has a body, the reference declares none`;
      const type = mediaType(contentType);
      const key = declared(content, type);
      if (!key) return `${route} ${status}: content type "${type}" is not declared (${Object.keys(content).join(', ')})`;
      if (key === 'application/json' && content[key].schema) {
        let value;
        try {
          value = JSON.parse(body);
        } catch {
          return `${route} ${status}: the answer is not JSON`;
        }
        const v = validator([...where, 'content', key, 'schema']);
        if (!v(value)) return `${route} ${status}: ${describe(v.errors)}`;
      }
    } else if (up !== 'HEAD' && content && !Object.entries(content).some(([k, c]) => mayBeEmpty(k, c))) {
      return `${route} ${status}: the answer has no body, the reference declares one (${Object.keys(content).join(', ')})`;
    }
    if (requestBody !== undefined && status >= 200 && status < 300) {
      const { node: rb, where: rbWhere } = resolve(doc, found.op.requestBody, [...found.where, 'requestBody']);
      if (rb?.content?.['application/json']?.schema) {
        const v = validator([...rbWhere, 'content', 'application/json', 'schema']);
        if (!v(requestBody)) return `${route} ${status}: the request body it accepted breaks its schema: ${describe(v.errors)}`;
      }
    }
    return undefined;
  }
  // The validator of the schema at `where` (a path of keys into the document).
  return { operation, fault, validator };
}

// The checker of an AsyncAPI document: the events the server sends (operations with action
// "send") and the acknowledgements of the events it receives ("receive" with a reply).
export function eventsChecker(doc, { complete = DOCS_COMPLETE, compiled: useCompiled = false } = {}) {
  let ajv;
  const sent = new Map();
  const replies = new Map();
  const compile = (where) => {
    const ref = pointer(where);
    const v = useCompiled ? validatorOf('events', ref) : undefined;
    if (v) return v;
    if (!ajv) {
      ajv = makeAjv();
      ajv.addSchema(doc, 'events');
    }
    return ajv.compile({ $ref: 'events' + ref });
  };
  for (const [id, op] of Object.entries(doc.operations ?? {})) {
    for (const ref of op.messages ?? []) {
      const { node: message, where } = resolve(doc, ref, ['operations', id]);
      if (!message?.name) continue;
      if (op.action === 'send') {
        sent.set(message.name, { where: [...where, 'payload'] });
      } else if (op.action === 'receive' && op.reply) {
        const replyMessages = op.reply.messages ?? [];
        if (replyMessages.length) {
          const { where: rw } = resolve(doc, replyMessages[0], ['operations', id, 'reply']);
          replies.set(message.name, { where: [...rw, 'payload'] });
        }
      }
    }
  }
  const check = (table, name, value, what) => {
    const entry = table.get(name);
    if (!entry) {
      return complete ? `${what} "${name}" is not in the reference` : undefined;
    }
    entry.v ??= compile(entry.where);
    if (!entry.v(value)) return `${what} "${name}": ${describe(entry.v.errors)}`;
    return undefined;
  };
  return {
    // `args`: the event's arguments as received.
    eventFault: (name, args) => check(sent, name, args.length === 1 ? args[0] : args, 'event'),
    replyFault: (name, value) => check(replies, name, value, 'acknowledgement of'),
    sends: (name) => sent.has(name),
  };
}

// Every schema an answer, a body, an event or an acknowledgement is checked against: [document,
// pointer].
function schemaPointers(openapiDoc, eventsDoc) {
  const out = [];
  for (const [template, item] of Object.entries(openapiDoc.paths ?? {})) {
    for (const method of METHODS) {
      const op = item[method];
      if (!op) continue;
      const base = ['paths', template, method];
      for (const status of Object.keys(op.responses ?? {})) {
        const { node, where } = resolve(openapiDoc, op.responses[status], [...base, 'responses', status]);
        if (node?.content?.['application/json']?.schema) out.push(['openapi', [...where, 'content', 'application/json', 'schema']]);
      }
      const { node: rb, where } = resolve(openapiDoc, op.requestBody, [...base, 'requestBody']);
      if (rb?.content?.['application/json']?.schema) out.push(['openapi', [...where, 'content', 'application/json', 'schema']]);
    }
  }
  for (const [id, op] of Object.entries(eventsDoc.operations ?? {})) {
    const refs = [...(op.messages ?? []).map((m) => [m, ['operations', id]]), ...(op.reply?.messages ?? []).map((m) => [m, ['operations', id, 'reply']])];
    for (const [ref, at] of refs) {
      const { node, where } = resolve(eventsDoc, ref, at);
      if (node?.payload !== undefined) out.push(['events', [...where, 'payload']]);
    }
  }
  return out;
}

const CACHE = fileURLToPath(new URL('../.api-docs/', import.meta.url));
const texts = () => ['openapi.yaml', 'events.yaml'].map((name) => readFileSync(new URL(name, DOCS), 'utf8'));
const digest = (both) => createHash('sha256').update(both.join('\0')).digest('hex').slice(0, 24);

// Writes the compiled module of the documents as they are (once per run, before the suite).
export function compileAll() {
  const both = texts();
  const [openapiDoc, eventsDoc] = both.map((t) => loadYaml(t));
  const ajv = makeAjv({ code: { source: true, formats: standaloneFormats() } });
  ajv.addSchema(openapiDoc, 'openapi');
  ajv.addSchema(eventsDoc, 'events');
  const names = {};
  schemaPointers(openapiDoc, eventsDoc).forEach(([name, where], i) => {
    const key = `${name}${pointer(where)}`;
    if (Object.values(names).includes(key)) return;
    ajv.addSchema({ $ref: key }, `v${i}`);
    names[`v${i}`] = key;
  });
  const code = require('ajv/dist/standalone').default(ajv, Object.fromEntries(Object.keys(names).map((n) => [n, n])));
  const file = `${CACHE}${digest(both)}.cjs`;
  mkdirSync(CACHE, { recursive: true });
  const body = `${code}\nexports.names = ${JSON.stringify(names)};\nexports.docs = ${JSON.stringify([openapiDoc, eventsDoc])};\n`;
  writeFileSync(`${file}.${process.pid}`, body);
  renameSync(`${file}.${process.pid}`, file);
  // The modules of earlier documents are of no more use.
  for (const old of readdirSync(CACHE)) if (old.endsWith('.cjs') && `${CACHE}${old}` !== file) rmSync(`${CACHE}${old}`, { force: true });
  return file;
}

// The formats in the generated module come from ajv-formats, as in a compilation here.
function standaloneFormats() {
  const { _ } = require('ajv/dist/compile/codegen');
  return _`require("ajv-formats/dist/formats").fullFormats`;
}

let openapi;
let events;
let docs;
// The documents, and the compiled validators of them when a module for exactly these exists.
function loaded() {
  if (docs) return docs;
  const both = texts();
  const file = `${CACHE}${digest(both)}.cjs`;
  if (existsSync(file)) {
    const module = require(file);
    precompiled = Object.fromEntries(Object.entries(module.names).map(([fn, key]) => [key, module[fn]]));
    docs = { openapi: module.docs[0], events: module.docs[1], compiled: true };
  } else {
    docs = { openapi: loadYaml(both[0]), events: loadYaml(both[1]), compiled: false };
  }
  return docs;
}

// docs/api/openapi.yaml (parsed) and its checker.
export function reference() {
  openapi ??= openapiChecker(loaded().openapi, { compiled: loaded().compiled });
  return { doc: loaded().openapi, checker: openapi };
}

// docs/api/events.yaml (parsed).
export const eventsDocument = () => loaded().events;

// Fails the calling test when an answer breaks docs/api/openapi.yaml.
export function checkAnswer(exchange) {
  if (!enabled) return;
  const f = reference().checker.fault(exchange);
  if (f) assert.fail(`API reference: ${f}`);
}

// The fault of an event or acknowledgement against docs/api/events.yaml, or undefined.
export function eventFault(name, args) {
  if (!enabled) return undefined;
  events ??= eventsChecker(loaded().events, { compiled: loaded().compiled });
  return events.eventFault(name, args);
}
export function replyFault(name, value) {
  if (!enabled) return undefined;
  events ??= eventsChecker(loaded().events, { compiled: loaded().compiled });
  return events.replyFault(name, value);
}

if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv[2] === 'compile') {
  console.log(`api-docs: compiled ${compileAll()}`);
}
