// The checks of the API references (tests/scripts/api_docs_test.sh):
//   node api_docs_check.mjs routes ROUTES OPENAPI   the operations against the router's table
//                                                   (ROUTES: "METHOD<tab>path<tab>handler" lines)
//   node api_docs_check.mjs events EVENTS_H EVENTS  the events against the event catalogue
//   node api_docs_check.mjs parse EVENTS            the AsyncAPI parser finds no error
//   node api_docs_check.mjs pages DOCUMENT...       the texts render as written: no "<name>" outside
//                                                   code (a page takes it for an HTML tag), no
//                                                   indented code block (shown as plain text), and
//                                                   each event's operation summary begins with the
//                                                   event's name (the page's menu and search show
//                                                   the summary alone)
// Each prints one line per fault and exits 1 when there is one. While the references are being
// written (DOCS_COMPLETE in tests/api/lib/api-docs.mjs is false) only what they name is held to the
// server; once it is true, everything the server has must be in them as well.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { DOCS_COMPLETE, openapiChecker } from '../../api/lib/api-docs.mjs';

const require = createRequire(new URL('../../api/package.json', import.meta.url));
const { load } = require('js-yaml');
const [command, ...args] = process.argv.slice(2);
const faults = [];
const complete = process.env.KOVRA_API_DOCS_COMPLETE ? process.env.KOVRA_API_DOCS_COMPLETE === 'true' : DOCS_COMPLETE;
const METHODS = ['get', 'put', 'post', 'delete', 'patch', 'head', 'options', 'trace'];

// One handler that serves a path under several scopes has one operation per path, and operationIds
// are unique: the operation under "/organizations/{organizationId}/projects/{projectId}/…" may carry
// the handler's name with "__org_project", the one under "/organizations/{organizationId}/…" with
// "__org" (the document's description states the rule).
function operationHandler(id, path) {
  if (path.startsWith('/organizations/{organizationId}/projects/{projectId}/') && id?.endsWith('__org_project'))
    return id.slice(0, -'__org_project'.length);
  if (path.startsWith('/organizations/{organizationId}/') && id?.endsWith('__org')) return id.slice(0, -'__org'.length);
  return id;
}

if (command === 'routes') {
  const [routesFile, openapiFile] = args;
  const table = new Map();
  for (const line of readFileSync(routesFile, 'utf8').split('\n').filter(Boolean)) {
    const [method, path, handler] = line.split('\t');
    table.set(`${method} ${path}`, handler);
  }
  const doc = load(readFileSync(openapiFile, 'utf8'));
  const documented = new Set();
  for (const [path, item] of Object.entries(doc.paths ?? {})) {
    for (const m of METHODS) {
      if (!item[m]) continue;
      const route = `${m.toUpperCase()} ${path}`;
      documented.add(route);
      if (!table.has(route)) faults.push(`${route}: documented, but the router serves no such route`);
      else if (operationHandler(item[m].operationId, path) !== table.get(route))
        faults.push(`${route}: operationId "${item[m].operationId}", the router's handler is "${table.get(route)}"`);
    }
  }
  if (complete) {
    for (const route of table.keys()) if (!documented.has(route)) faults.push(`${route}: served, but not documented`);
  }
  // The harness finds each documented route's own operation for a request to it, as the router
  // does (a fixed segment wins over a parameter, whatever else the reference holds).
  const checker = openapiChecker(doc, { complete });
  for (const route of documented) {
    const [method, template] = route.split(' ');
    const found = checker.operation(method, template.replace(/\{[^}]+\}/g, 'x1'));
    if (found?.template !== template) faults.push(`${route}: a request to it is taken for ${found?.template ?? 'no route'}`);
  }
} else if (command === 'events') {
  const [header, eventsFile] = args;
  const text = readFileSync(header, 'utf8');
  const block = (re) => (text.match(re)?.[1] ?? '').match(/"([^"\\]*)"/g)?.map((s) => s.slice(1, -1)) ?? [];
  const catalogue = {
    send: new Set(block(/kServerEventNames\[\]\s*=\s*\{([\s\S]*?)\};/)),
    receive: new Set(block(/namespace client_event \{([\s\S]*?)\}\s*\/\/\s*namespace client_event/)),
  };
  if (!catalogue.send.size || !catalogue.receive.size) faults.push(`${header}: no event catalogue found`);
  const doc = load(readFileSync(eventsFile, 'utf8'));
  const message = (ref) => {
    let node = ref;
    while (node?.$ref) node = node.$ref.slice(2).split('/').reduce((n, p) => n?.[p.replaceAll('~1', '/').replaceAll('~0', '~')], doc);
    return node;
  };
  const documented = { send: new Set(), receive: new Set() };
  for (const [id, op] of Object.entries(doc.operations ?? {})) {
    const side = op.action;
    if (!catalogue[side]) {
      faults.push(`operation ${id}: action "${op.action}" is neither send nor receive`);
      continue;
    }
    for (const ref of op.messages ?? []) {
      const name = message(ref)?.name;
      if (!name) {
        faults.push(`operation ${id}: a message without a name`);
        continue;
      }
      documented[side].add(name);
      if (!catalogue[side].has(name))
        faults.push(`"${name}" (${side}): documented, but the ${side === 'send' ? 'server sends' : 'server takes'} no such event`);
    }
  }
  if (complete) {
    for (const side of ['send', 'receive'])
      for (const name of catalogue[side])
        if (!documented[side].has(name)) faults.push(`"${name}" (${side}): in the catalogue, but not documented`);
  }
} else if (command === 'parse') {
  const { Parser } = require('@asyncapi/parser');
  const { document, diagnostics } = await new Parser().parse(readFileSync(args[0], 'utf8'));
  // Severity 0 is an error; warnings and hints (a newer version exists) are not faults.
  for (const d of diagnostics.filter((d) => d.severity === 0)) faults.push(`${d.code}: ${d.message} at ${d.path.join('.')}`);
  if (!document && !faults.length) faults.push('the parser gave no document');
} else if (command === 'pages') {
  // Every description, summary and title, with where it stands; examples and values are not prose.
  const texts = (node, at, out) => {
    if (Array.isArray(node)) node.forEach((n, i) => texts(n, `${at}/${i}`, out));
    else if (node && typeof node === 'object') {
      for (const [k, v] of Object.entries(node)) {
        if (['description', 'summary', 'title'].includes(k) && typeof v === 'string') out.push([`${at}/${k}`, v]);
        else if (!['examples', 'example', 'enum', 'const', 'default'].includes(k)) texts(v, `${at}/${k}`, out);
      }
    }
    return out;
  };
  for (const file of args) {
    const doc = load(readFileSync(file, 'utf8'));
    for (const [at, text] of texts(doc, '#', [])) {
      const prose = text.replace(/```[\s\S]*?```/g, '').replace(/`[^`]*`/g, '');
      const tag = prose.match(/<[A-Za-z/!][^>\s]*>?/);
      if (tag) faults.push(`${file} ${at}: "${tag[0]}" outside code is taken for an HTML tag`);
      // A line indented by four spaces after a blank line, outside a list, is a code block.
      let fenced = false;
      let blank = true;
      let list = false;
      for (const line of text.split('\n')) {
        if (/^\s*```/.test(line)) fenced = !fenced;
        if (fenced || /^\s*```/.test(line)) {
          blank = false;
          continue;
        }
        if (line.trim() === '') {
          blank = true;
          continue;
        }
        if (/^\s*([-*]|\d+\.)\s/.test(line)) list = true;
        else if (!/^\s/.test(line)) list = false;
        if (blank && !list && /^( {4,}|\t)\S/.test(line))
          faults.push(`${file} ${at}: an indented code block, shown as text ("${line.trim().slice(0, 40)}")`);
        blank = false;
      }
    }
    for (const [id, op] of Object.entries(doc.asyncapi ? doc.operations ?? {} : {})) {
      let message = op.messages?.[0];
      while (message?.$ref) message = message.$ref.slice(2).split('/').reduce((n, p) => n?.[p.replaceAll('~1', '/')], doc);
      if (message?.name && !String(op.summary ?? '').startsWith(`${message.name}: `))
        faults.push(`${file} operation ${id}: its summary does not begin with "${message.name}: "`);
    }
  }
} else {
  console.error('usage: api_docs_check.mjs routes ROUTES OPENAPI | events EVENTS_H EVENTS | parse EVENTS | pages DOCUMENT...');
  process.exit(2);
}
for (const f of faults) console.log(f);
process.exit(faults.length ? 1 : 0);
