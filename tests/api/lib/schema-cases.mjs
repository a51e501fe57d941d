// Requests made up from the API reference, as schema-driven API testers make them, and the four
// rules every answer to them is held to:
//   1. no answer is a 500 unless the operation's own 500 names that case (the shared
//      InternalError, "the database or the file system failed", is never the answer to a request);
//   2. every answer's status, content type and body are the operation's (lib/api-docs.mjs);
//   3. a body that breaks its schema is refused (4xx);
//   4. a body that keeps its schema is not refused for its shape (no 400 VALIDATION_ERROR, no
//      parser's "Bad Request"); a refusal for other reasons (404, 403, 409, a wrong password) is not
//      about its shape.
// Values come from json-schema-faker with fixed seeds, each kept only when the reference's own
// validator takes it; every broken body breaks one rule of its schema (a required key left out, a
// key of the wrong type, a text too long or too short, a text off its pattern, a number out of its
// range) and is kept only when the validator refuses it. A text with x-kovra-max-characters is made within that count of
// characters, held to it by the validator and made one character longer to break it, as the server
// counts (lib/api-docs.mjs); its maxLength in code points is the looser bound. One with
// x-kovra-min-characters is broken with a character too few, each followed by a variation
// selector, so that its code points still reach minLength.
import { generateSync } from 'json-schema-faker';
import { characters, isSelector, openapiChecker, resolve } from './api-docs.mjs';
import { request } from './harness.mjs';

const METHODS = ['get', 'put', 'post', 'delete', 'patch'];

// Every operation of `doc`: { name ("POST /uploads"), method, template, op, where, parameters
// ([{ name, in, required, schema, where }]), body ({ type, schema, where } or undefined) }.
export function operationsOf(doc) {
  const out = [];
  for (const [template, item] of Object.entries(doc.paths ?? {})) {
    for (const m of METHODS) {
      const op = item[m];
      if (!op) continue;
      const where = ['paths', template, m];
      const listed = [
        ...(item.parameters ?? []).map((p, i) => [p, ['paths', template, 'parameters', i]]),
        ...(op.parameters ?? []).map((p, i) => [p, [...where, 'parameters', i]]),
      ];
      const parameters = listed.map(([p, at]) => {
        const { node, where: pw } = resolve(doc, p, at);
        return { ...node, where: [...pw, 'schema'] };
      });
      let body;
      if (op.requestBody) {
        const { node: rb, where: rbWhere } = resolve(doc, op.requestBody, [...where, 'requestBody']);
        const [type] = Object.keys(rb?.content ?? {});
        if (type) body = { type, schema: rb.content[type].schema, where: [...rbWhere, 'content', type, 'schema'] };
      }
      const method = m.toUpperCase();
      out.push({ name: `${method} ${template}`, method, template, op, where, parameters, body });
    }
  }
  return out;
}

// A copy of a schema (or of any part of a document) whose texts are no longer in code points than
// their x-kovra-max-characters: the generator's texts are of plain characters, one a code point.
const boundedCopies = new WeakMap();
function bounded(node) {
  if (node === null || typeof node !== 'object') return node;
  let copy = boundedCopies.get(node);
  if (copy) return copy;
  copy = Array.isArray(node) ? node.map(bounded) : Object.fromEntries(Object.entries(node).map(([k, v]) => [k, bounded(v)]));
  const n = node['x-kovra-max-characters'];
  if (Number.isInteger(n) && !(copy.maxLength <= n)) copy.maxLength = n;
  boundedCopies.set(node, copy);
  return copy;
}

// A value of `schema` (a part of `doc`, whose references it may hold) for `seed`. Arrays and texts
// are kept short: a case is about one rule, not about size.
function generated(doc, schema, seed, options = {}) {
  return generateSync({ ...bounded(schema), components: bounded(doc.components) }, { seed, maxDefaultItems: 2, maxItems: 3, maxLength: 300, ...options });
}

// Up to `count` different values of `schema` that `valid` takes: the first with every optional key,
// the next with the required ones only, and so on.
export function validValues(doc, schema, valid, seed, count) {
  const out = [];
  const seen = new Set();
  const variants = [{ alwaysFakeOptionals: true }, { optionalsProbability: 0 }];
  for (let i = 0; out.length < count && i < count * 5; i++) {
    let value;
    try {
      value = generated(doc, schema, seed + i, variants[i % variants.length]);
    } catch {
      continue;
    }
    const key = JSON.stringify(value);
    if (key === undefined || seen.has(key) || !valid(value)) continue;
    seen.add(key);
    out.push(value);
  }
  return out;
}

// The object a schema describes: its properties (resolved) and required keys, its allOf parts' too.
function objectOf(doc, schema) {
  const s = resolve(doc, schema, []).node ?? {};
  const properties = {};
  const required = new Set(s.required ?? []);
  for (const part of s.allOf ?? []) {
    const inner = objectOf(doc, part);
    Object.assign(properties, inner.properties);
    inner.required.forEach((k) => required.add(k));
  }
  for (const [k, v] of Object.entries(s.properties ?? {})) properties[k] = resolve(doc, v, []).node ?? {};
  return { properties, required: [...required] };
}

const jsonType = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : Number.isInteger(v) ? 'integer' : typeof v);
// The JSON types a property takes, or undefined when it says none.
function typesOf(s) {
  let types = s.type !== undefined ? [s.type].flat() : s.const !== undefined ? [jsonType(s.const)] : s.enum ? s.enum.map(jsonType) : undefined;
  if (!types) return undefined;
  if (types.includes('number')) types = [...types, 'integer'];
  return new Set(types);
}
const OTHER = { string: 'kovra', integer: 7, boolean: true, array: ['kovra'], object: { kovra: 1 }, null: null };
const textLength = (t) => [...t].length;

// A copy of `value` with the value at `path` (keys and indexes) replaced by `next`, or left out
// when `next` is LEFT_OUT.
const LEFT_OUT = Symbol('left out');
function replaced(value, [head, ...rest], next) {
  const copy = Array.isArray(value) ? [...value] : { ...value };
  if (rest.length) copy[head] = replaced(value[head], rest, next);
  else if (next === LEFT_OUT) delete copy[head];
  else copy[head] = next;
  return copy;
}
const named = (path) => path.map((p, i) => (typeof p === 'number' ? `[${p}]` : i ? `.${p}` : p)).join('');
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The breaks of one value of schema `s` at `path`: its type, its length, its pattern.
function valueBreaks(s, current, path, kinds) {
  const at = `"${named(path)}"`;
  const types = typesOf(s);
  if (types) {
    // The first type the value does not take, in the order of OTHER, then null where it is not taken.
    const first = ['string', 'integer', 'boolean', 'array', 'object'].find((t) => !types.has(t));
    if (first) kinds.type.push({ label: `${at} as ${first}`, path, value: OTHER[first] });
    if (!types.has('null')) kinds.type.push({ label: `${at} as null`, path, value: null });
  }
  const start = typeof current === 'string' && current !== '' ? current : 'x';
  const most = s['x-kovra-max-characters'];
  if (Number.isInteger(most) && most < 100000) {
    // One character more than the server's count takes, within maxLength where it can be.
    const pad = [...start].findLast((c) => !isSelector(c)) ?? 'x';
    let text = start;
    while (characters(text) <= most) text += pad;
    kinds.length.push({ label: `${at} of ${characters(text)} characters (x-kovra-max-characters ${most})`, path, value: text });
  } else if (Number.isInteger(s.maxLength) && s.maxLength < 100000) {
    const text = start + [...start].at(-1).repeat(Math.max(1, s.maxLength + 1 - textLength(start)));
    kinds.length.push({ label: `${at} of ${textLength(text)} characters (maxLength ${s.maxLength})`, path, value: text });
  }
  if (Number.isInteger(s.minLength) && s.minLength > 0) {
    const text = [...start].slice(0, s.minLength - 1).join('');
    kinds.length.push({ label: `${at} of ${textLength(text)} characters (minLength ${s.minLength})`, path, value: text });
  }
  const fewest = s['x-kovra-min-characters'];
  if (Number.isInteger(fewest) && fewest > 1) {
    // One character fewer than the server's count asks for, made as long as minLength in code
    // points with a variation selector after each character.
    const plain = [...start].filter((c) => !isSelector(c));
    let text = plain.slice(0, fewest - 1).join('').padEnd(fewest - 1, 'x');
    text = [...text].map((c) => `${c}\uFE0F`).join('');
    kinds.length.push({ label: `${at} of ${characters(text)} characters in ${textLength(text)} code points (x-kovra-min-characters ${fewest})`, path, value: text });
  }
  // A number one past each end of its range.
  if (types?.has('integer') || types?.has('number')) {
    if (typeof s.minimum === 'number') kinds.range.push({ label: `${at} ${s.minimum - 1} (minimum ${s.minimum})`, path, value: s.minimum - 1 });
    if (typeof s.maximum === 'number') kinds.range.push({ label: `${at} ${s.maximum + 1} (maximum ${s.maximum})`, path, value: s.maximum + 1 });
  }
  if (typeof s.pattern === 'string') {
    let pattern;
    try {
      pattern = new RegExp(s.pattern, 'u');
    } catch {
      return;
    }
    const fits = (t) => textLength(t) >= (s.minLength ?? 0) && textLength(t) <= (s.maxLength ?? Infinity) && characters(t) <= (most ?? Infinity);
    const off = ['kovra kovra', '!!', 'KOVRA', '-', ' x ', 'ü', '0', 'x', '', '\t'].find((t) => fits(t) && !pattern.test(t));
    if (off !== undefined) kinds.pattern.push({ label: `${at} ${JSON.stringify(off)} off its pattern`, path, value: off });
  }
}

// The breaks of the object `value` of `schema` at `path`, and of the objects and first items of
// arrays within it, `depth` levels down.
function objectBreaks(doc, schema, value, path, kinds, depth) {
  const { properties, required } = objectOf(doc, schema);
  for (const key of required) {
    if (key in value) kinds.missing.push({ label: `required "${named([...path, key])}" left out`, path: [...path, key], value: LEFT_OUT });
  }
  for (const [key, s] of Object.entries(properties)) valueBreaks(s, value[key], [...path, key], kinds);
  if (depth === 0) return;
  for (const [key, s] of Object.entries(properties)) {
    const inner = value[key];
    if (isObject(inner)) objectBreaks(doc, s, inner, [...path, key], kinds, depth - 1);
    const items = s.items && resolve(doc, s.items, []).node;
    if (!Array.isArray(inner) || !inner.length || !items) continue;
    if (isObject(inner[0])) objectBreaks(doc, items, inner[0], [...path, key, 0], kinds, depth - 1);
    else valueBreaks(items, inner[0], [...path, key, 0], kinds);
  }
}

// Bodies that break one rule each of `schema`, from a valid `base`: [{ label, body }], at most
// `count`, taken in turn from each kind of break (a missing key, a wrong type, a length, a
// pattern, a range), the body's own keys before those of the objects and arrays in it.
export function brokenValues(doc, schema, valid, base, count) {
  if (!isObject(base)) return [];
  const kinds = { missing: [], type: [], length: [], pattern: [], range: [] };
  objectBreaks(doc, schema, base, [], kinds, 2);
  const out = [];
  const lists = Object.values(kinds).map((list) => list.map((c) => ({ label: c.label, body: replaced(base, c.path, c.value) })).filter((c) => !valid(c.body)));
  for (let i = 0; out.length < count && lists.some((l) => i < l.length); i++) {
    for (const list of lists) if (i < list.length && out.length < count) out.push(list[i]);
  }
  return out;
}

// A parameter's value as the request carries it.
const asText = (v) => (typeof v === 'string' ? v : JSON.stringify(v));

// The requests of one operation: { cases, broken }. `cases`: [{ kind ('valid' or 'parameter'),
// label, path, query, headers, body }]; `broken(base)`: the cases of kind 'broken' made from one
// valid case (its body with one rule broken, its parameters). `given(name, template, in)` names a
// real object for a parameter where it knows one (else its value is made up from its schema), and
// for a key of a body (`in` "body"); `validator(where)` is the reference's validator of the schema
// at `where`; `raw(operation)` the bytes of a body that is not JSON; `counts`: { valid, broken }
// bodies.
export function casesOf(doc, operation, { seed, given = () => undefined, raw = () => Buffer.from('kovra'), validator, counts = { valid: 2, broken: 12 } }) {
  const valueOf = (p, i) => {
    const known = given(p.name, operation.template, p.in);
    if (known !== undefined) return String(known);
    if (!p.schema) return 'kovra';
    const [value] = validValues(doc, p.schema, validator(p.where), seed + 101 * (i + 1), 1);
    return value === undefined ? undefined : asText(value);
  };
  // The parameters of a request: every required one, and the optional ones when `all`.
  const parameters = (all) => {
    const path = {};
    const query = {};
    const headers = {};
    operation.parameters.forEach((p, i) => {
      if (p.in !== 'path' && !p.required && !all) return;
      const value = valueOf(p, i);
      if (value === undefined) return;
      if (p.in === 'path') path[p.name] = value;
      else if (p.in === 'query') query[p.name] = value;
      else if (p.in === 'header') headers[p.name.toLowerCase()] = value;
    });
    return { path, query, headers };
  };

  const cases = [];
  let broken = () => [];
  const body = operation.body;
  if (!body) {
    cases.push({ kind: 'valid', label: 'every parameter', body: undefined, ...parameters(true) });
    if (operation.parameters.some((p) => p.in !== 'path' && !p.required)) {
      cases.push({ kind: 'valid', label: 'required parameters only', body: undefined, ...parameters(false) });
    }
  } else if (body.type !== 'application/json') {
    cases.push({ kind: 'valid', label: `${body.type} bytes`, raw: raw(operation), type: body.type, ...parameters(true) });
  } else {
    const valid = validator(body.where);
    // A key that names a thing takes a real one where `given` knows it and the body stays valid.
    const real = (value) => {
      if (value === null || typeof value !== 'object' || Array.isArray(value)) return value;
      const named = Object.fromEntries(Object.keys(value).map((k) => [k, given(k, operation.template, 'body')]).filter(([, v]) => v !== undefined));
      const changed = { ...value, ...named };
      return valid(changed) ? changed : value;
    };
    const bodies = body.schema ? validValues(doc, body.schema, valid, seed, counts.valid).map(real) : [{}];
    bodies.forEach((value, i) => cases.push({ kind: 'valid', label: `valid body ${i + 1}`, body: value, ...parameters(i === 0) }));
    broken = (base) =>
      brokenValues(doc, body.schema, valid, base.body, counts.broken).map((b) => ({ ...base, kind: 'broken', label: b.label, body: b.body }));
  }

  // One parameter of the query or the head that breaks its schema, with the first case's body.
  const target = operation.parameters.find((p) => p.in !== 'path' && p.schema && given(p.name, operation.template, p.in) === undefined);
  if (target && cases.length) {
    const valid = validator(target.where);
    const off = ['kovra!', '-1', '', '9'.repeat(30), 'true'].find((t) => !valid(t) && !valid(Number(t)));
    if (off !== undefined) {
      const first = cases[0];
      const query = { ...first.query };
      const headers = { ...first.headers };
      if (target.in === 'query') query[target.name] = off;
      else headers[target.name.toLowerCase()] = off;
      cases.push({ ...first, kind: 'parameter', label: `${target.in} "${target.name}" ${JSON.stringify(off)} off its schema`, query, headers });
    }
  }
  // Each path parameter as a byte that is no UTF-8 text once decoded, with the first case's body: it
  // names nothing, and is answered as the operation documents a name of nothing.
  if (cases.length) {
    for (const p of operation.parameters.filter((p) => p.in === 'path')) {
      cases.push({ ...cases[0], kind: 'parameter', label: `path "${p.name}" %FF, no UTF-8 text`, rawPath: { [p.name]: '%FF' } });
    }
  }
  return { cases, broken };
}

// The target of a case: the template with its path values (those of `rawPath` as they are
// written), and its query.
export function targetOf(template, c) {
  const path = template.replace(/\{([^}]+)\}/g, (_, name) => c.rawPath?.[name] ?? encodeURIComponent(c.path[name] ?? 'kovra'));
  const query = new URLSearchParams(c.query).toString();
  return query ? `${path}?${query}` : path;
}

// Whether a 500 is the answer the operation itself names for a case (an inline 500 of its own that
// says more than "an internal failure"), not the shared InternalError of a broken database.
export function namesItsOwn500(operation) {
  const r = operation.op.responses?.['500'];
  return !!r && !r.$ref && !/^an internal failure\.?$/i.test((r.description ?? '').trim());
}

// The faults of one answer under the four rules: [{ rule, text }]. `exchange`: { method, path,
// status, contentType, text }; `kind`: the case's kind.
export function ruleFaults(checker, operation, kind, exchange) {
  const out = [];
  const { status } = exchange;
  if (status === 500 && !namesItsOwn500(operation)) out.push({ rule: 1, text: 'answered 500' });
  const documented = checker.fault(exchange);
  if (documented) out.push({ rule: 2, text: documented });
  if (kind === 'broken' && !(status >= 400 && status < 500)) out.push({ rule: 3, text: `a broken body answered ${status}` });
  if (kind === 'valid' && status === 400) {
    let json;
    try {
      json = JSON.parse(exchange.text);
    } catch {}
    if (json?.code === 'VALIDATION_ERROR' || json?.error === 'Bad Request') {
      out.push({ rule: 4, text: `a valid body was refused for its shape: ${exchange.text.slice(0, 200)}` });
    }
  }
  return out;
}

// Sends every case of every operation (each body and parameter made and judged by the validators
// of `doc` that count characters as the server does) and returns the faults: [{ operation, caller, rule, case,
// text, status, body }], with `sent` (the number of requests), `accepted` (the names of the
// operations that answered 2xx at least once) and `excused` (faults that a known exception covers). Options: `seed`; `skip` (operation names left out); `callers` ({ name: token
// or undefined }, the first one gets every case, the others the first case of each kind);
// `given` and `raw` as casesOf takes them; `order` (sorts the operations); `exceptions` ([{ operation (its name or a RegExp of
// it), rule, case (a RegExp of the label), answer (a RegExp of the answer's body) }]); `counts`.
export async function fuzz(target, doc, checker, { seed = 1, skip = [], callers, given, raw, order = (ops) => ops, exceptions = [], counts } = {}) {
  const { validator } = openapiChecker(doc, { characters: true });
  const faults = [];
  const excused = [];
  const accepted = new Set();
  let sent = 0;
  const operations = order(operationsOf(doc).filter((o) => !skip.includes(o.name)));
  for (const operation of operations) {
    // Each operation's seed follows from its name, so that adding one moves no other's cases.
    let s = seed;
    for (const c of operation.name) s = (s * 31 + c.charCodeAt(0)) % 1000003;
    const { cases, broken } = casesOf(doc, operation, { seed: s, given, raw, validator, counts });
    // The broken bodies are made from the first valid one that the first caller got taken (else
    // the first), so that they reach the body's checks past the business ones.
    let base;
    const send = async (c, first) => {
      for (const [index, [caller, token]] of Object.entries(callers).entries()) {
        if (index > 0 && !first) continue;
        const path = targetOf(operation.template, c);
        const headers = { ...c.headers };
        if (token) headers.authorization = `Bearer ${token}`;
        let res;
        if (c.raw) {
          res = await request(target, operation.method, path, { raw: c.raw, headers: { ...headers, 'content-type': c.type }, check: false });
        } else {
          res = await request(target, operation.method, path, { body: c.body, headers, check: false });
        }
        sent++;
        if (res.status < 300) accepted.add(operation.name);
        if (index === 0 && c.kind === 'valid' && c.body !== undefined && res.status < 300) base ??= c;
        const exchange = { method: operation.method, path, status: res.status, contentType: res.headers.get('content-type'), text: res.text };
        for (const f of ruleFaults(checker, operation, c.kind, exchange)) {
          const fault = { operation: operation.name, caller, rule: f.rule, case: c.label, text: f.text, status: res.status, body: res.text.slice(0, 300) };
          const known = exceptions.find(
            (e) =>
              (typeof e.operation === 'string' ? e.operation === operation.name : e.operation.test(operation.name)) &&
              e.rule === f.rule &&
              (!e.case || e.case.test(c.label)) &&
              (!e.answer || e.answer.test(res.text)),
          );
          (known ? excused : faults).push(fault);
        }
      }
    };
    // The first case of each kind goes to every caller, the others to the first.
    for (const c of cases) await send(c, c === cases.find((x) => x.kind === c.kind));
    const first = cases.find((c) => c.kind === 'valid' && c.body !== undefined);
    const breaks = first ? broken(base ?? first) : [];
    for (const c of breaks) await send(c, c === breaks[0]);
  }
  return { faults, excused, sent, accepted, operations: operations.length };
}
