// The harness's checks against a small reference (api_docs_fixture/, named by KOVRA_API_DOCS_DIR):
// a server that breaks it fails the request or the socket that saw it, with the route, the status
// and the JSON path named. Run by tests/scripts/api_docs_test.sh.
import test from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { request } from '../../api/lib/harness.mjs';
import { stream } from '../../api/lib/stream.mjs';
import { openapiChecker, eventsChecker } from '../../api/lib/api-docs.mjs';

const require = createRequire(new URL('../../api/package.json', import.meta.url));
const { Server } = require('socket.io');
const { io } = require('socket.io-client');
const { load } = require('js-yaml');
const fixture = (name) => load(readFileSync(new URL(`api_docs_fixture/${name}`, import.meta.url), 'utf8'));

// What the fixture server answers for each path: status and body.
const answers = {
  '/things/fine': [200, { id: 'a', count: 1, tags: [{ label: 'x' }] }],
  '/things/extra': [200, { id: 'a', count: 1, colour: 'red' }],
  '/things/deep': [200, { id: 'a', count: 1, tags: [{ label: 'x', weight: 2 }] }],
  '/things/teapot': [418, { code: 'TEAPOT', message: 'çay' }],
  '/things/wrong': [200, { id: 'a', count: '1' }],
  '/things/missing': [404, { code: 'THING_NOT_FOUND', message: 'yok' }],
  '/elsewhere': [200, { anything: true }],
};

let httpServer;
let io_;
let server;
test.before(async () => {
  httpServer = http.createServer((req, res) => {
    const path = req.url.split('?')[0];
    const [status, body] = req.method === 'POST' ? [201, { id: 'b', count: 0 }] : answers[path] ?? [404, { code: 'X', message: 'x' }];
    res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify(body));
  });
  io_ = new Server(httpServer);
  io_.of('/stream').on('connection', (socket) => {
    socket.on('thing:ask', (what, ack) => {
      ack(what.good ? true : 'yes');
      socket.emit('thing:made', what.good ? { id: 'a' } : { id: 5 });
    });
  });
  await new Promise((r) => httpServer.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${httpServer.address().port}`;
  server = { base, url: (p) => base + p };
});
test.after(() => {
  io_.close();
  httpServer.close();
});

test('an answer as the reference says passes; one that breaks it fails its request, naming route, status and path', async () => {
  assert.equal((await request(server, 'GET', '/things/fine')).status, 200);
  assert.equal((await request(server, 'GET', '/things/missing?x=1')).status, 404);
  const cases = [
    ['an undeclared key', '/things/extra', 'GET /things/{id} 200: /: undeclared key "colour"'],
    ['an undeclared key deep down', '/things/deep', 'GET /things/{id} 200: /tags/0: undeclared key "weight"'],
    ['an undocumented status', '/things/teapot', 'GET /things/{id} answered 418, a status the reference does not list for it (200, 404)'],
    ['a wrong type', '/things/wrong', 'GET /things/{id} 200: /count: must be integer'],
  ];
  for (const [what, path, message] of cases) {
    await assert.rejects(request(server, 'GET', path), (e) => e.message.includes(message) || assert.fail(`${what}: ${e.message}`), what);
  }
  await assert.rejects(request(server, 'POST', '/things', { body: { name: 5 } }), /POST \/things 201: the request body it accepted breaks its schema: \/name: must be string/);
  assert.equal((await request(server, 'POST', '/things', { body: { name: 'ok' } })).status, 201);
});

test('an undocumented route fails its request once the reference is complete, and passes before', async () => {
  await assert.rejects(request(server, 'GET', '/elsewhere'), /GET \/elsewhere 200: no operation of the reference serves this request/);
  const complete = openapiChecker(fixture('openapi.yaml'), { complete: true });
  const exchange = { method: 'GET', path: '/elsewhere', status: 200, contentType: 'application/json', text: '{}' };
  assert.equal(openapiChecker(fixture('openapi.yaml'), { complete: false }).fault(exchange), undefined);
  assert.match(complete.fault(exchange), /GET \/elsewhere 200: no operation of the reference serves this request/);
  // A Retry-After header is declared by the answer's response.
  const waited = { method: 'GET', path: '/things/missing', status: 404, contentType: 'application/json', text: '{"code":"X","message":"x"}' };
  assert.equal(complete.fault(waited), undefined);
  assert.equal(complete.fault({ ...waited, retryAfter: '5' }), 'GET /things/{id} 404: the answer has a Retry-After header, the reference declares none');
  const declared = fixture('openapi.yaml');
  const missing = declared.paths['/things/{id}'].get.responses['404'];
  missing.headers = { 'Retry-After': { schema: { type: 'string' } } };
  assert.equal(openapiChecker(declared, { complete: true }).fault({ ...waited, retryAfter: '5' }), undefined);
  // The router's own answers to a path or method it does not serve stay allowed.
  assert.equal(complete.fault({ ...exchange, status: 404 }), undefined);
  assert.equal(complete.fault({ ...exchange, method: 'DELETE', path: '/things/a', status: 405, text: '' }), undefined);
});

test('an event or acknowledgement that breaks the reference fails the socket that saw it', async () => {
  const good = stream(io(`${server.base}/stream`, { transports: ['websocket'], forceNew: true, reconnection: false }));
  try {
    assert.equal(await good.ack('thing:ask', { good: true }), true);
    assert.deepEqual(await good.wait('thing:made'), [{ id: 'a' }]);
  } finally {
    good.close();
  }
  const bad = stream(io(`${server.base}/stream`, { transports: ['websocket'], forceNew: true, reconnection: false }));
  try {
    await assert.rejects(bad.ack('thing:ask', {}), /acknowledgement of "thing:ask": \/: must be boolean/);
    await assert.rejects(bad.wait('thing:made'), /event "thing:made": \/id: must be string/);
  } finally {
    bad.socket.close();
  }
  const complete = eventsChecker(fixture('events.yaml'), { complete: true });
  assert.match(complete.eventFault('thing:gone', [{}]), /event "thing:gone" is not in the reference/);
  assert.equal(eventsChecker(fixture('events.yaml'), { complete: false }).eventFault('thing:gone', [{}]), undefined);
});
