// The API references held to the server: every answer the harness receives is checked against
// docs/api/openapi.yaml, and every event and acknowledgement its socket clients see against
// docs/api/events.yaml. A violation is an AssertionError naming the route (or event), the status
// and the JSON path, thrown into the test that made the request.
//
// Each schema is compiled once per process, the first time an answer needs it. KOVRA_API_DOCS=off
// switches the checks off (to compare the suite's time with and without them).
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import Ajv2020 from 'ajv/dist/2020.js';
import addFormats from 'ajv-formats';
import { load as loadYaml } from 'js-yaml';

// false while the references are being written: an operation or event that they do not name is
// not checked (and tests/scripts/api_docs_test.sh checks only that what they name exists). Set it
// to true once every route of the router and every event of the catalogue is documented: then a
// request that reaches a route the reference lacks, or an event it lacks, fails its test, and the
// match with the route table and the event catalogue is checked both ways.
export const DOCS_COMPLETE = false;

// KOVRA_API_DOCS_DIR names another folder of the two documents (the fixtures of the checks).
const DOCS = process.env.KOVRA_API_DOCS_DIR
  ? new URL(`file://${process.env.KOVRA_API_DOCS_DIR.replace(/\/?$/, '/')}`)
  : new URL('../../../docs/api/', import.meta.url);
export const enabled = process.env.KOVRA_API_DOCS !== 'off';

const METHODS = ['get', 'put', 'post', 'delete', 'options', 'head', 'patch', 'trace'];
const pointer = (parts) =>
  '#/' + parts.map((p) => encodeURIComponent(String(p).replaceAll('~', '~0').replaceAll('/', '~1'))).join('/');

// The value at a local reference ("#/components/…") of `doc`, following references to references.
function resolve(doc, node, where) {
  while (node && typeof node.$ref === 'string' && node.$ref.startsWith('#/')) {
    where = node.$ref.slice(2).split('/');
    node = where.reduce((n, p) => n?.[p.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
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

function makeAjv() {
  const ajv = new Ajv2020({ strict: false, allErrors: false, validateSchema: false });
  addFormats(ajv);
  return ajv;
}

// The checker of an OpenAPI document (a parsed object); `complete` as DOCS_COMPLETE says.
export function openapiChecker(doc, { complete = DOCS_COMPLETE } = {}) {
  const ajv = makeAjv();
  ajv.addSchema(doc, 'openapi');
  const compiled = new Map();
  const validator = (where) => {
    const ref = pointer(where);
    let v = compiled.get(ref);
    if (!v) {
      v = ajv.compile({ $ref: 'openapi' + ref });
      compiled.set(ref, v);
    }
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
  templates.sort((a, b) => {
    for (let i = 0; i < Math.min(a.segments.length, b.segments.length); i++) {
      const pa = a.segments[i].startsWith('{'), pb = b.segments[i].startsWith('{');
      if (pa !== pb) return pa ? 1 : -1;
    }
    return 0;
  });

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

  // Checks one exchange; returns the fault's text, or undefined when it holds (or is not documented).
  function fault({ method, path, status, contentType, text, requestBody }) {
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
    } else if (up !== 'HEAD' && content) {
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
  return { operation, fault };
}

// The checker of an AsyncAPI document: the events the server sends (operations with action
// "send") and the acknowledgements of the events it receives ("receive" with a reply).
export function eventsChecker(doc, { complete = DOCS_COMPLETE } = {}) {
  const ajv = makeAjv();
  ajv.addSchema(doc, 'events');
  const sent = new Map();
  const replies = new Map();
  const compile = (where) => ajv.compile({ $ref: 'events' + pointer(where) });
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

let openapi;
let events;
const load = (name) => loadYaml(readFileSync(new URL(name, DOCS), 'utf8'));

// Fails the calling test when an answer breaks docs/api/openapi.yaml.
export function checkAnswer(exchange) {
  if (!enabled) return;
  openapi ??= openapiChecker(load('openapi.yaml'));
  const f = openapi.fault(exchange);
  if (f) assert.fail(`API reference: ${f}`);
}

// The fault of an event or acknowledgement against docs/api/events.yaml, or undefined.
export function eventFault(name, args) {
  if (!enabled) return undefined;
  events ??= eventsChecker(load('events.yaml'));
  return events.eventFault(name, args);
}
export function replyFault(name, value) {
  if (!enabled) return undefined;
  events ??= eventsChecker(load('events.yaml'));
  return events.replyFault(name, value);
}
