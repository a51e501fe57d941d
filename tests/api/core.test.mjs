// The server program itself: its command line, start-up failures, the managed start, and the
// router's generic answers (unmatched paths, wrong methods, preflights, unreadable JSON).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import net from 'node:net';
import { startServer, request, run, createDatabase, startedPort, tablePort, tcpSocketsOf, SERVER_BIN, BASE_ENV } from './lib/harness.mjs';
import { serverPerFile } from './lib/suite.mjs';

const USAGE = 'Kullanım: kovra-server [--kovra-server] | migrate | backup [create] [DOSYA] | restore DOSYA [--no-service]';

const server = serverPerFile();

function tempDir() {
  return mkdtempSync(join(tmpdir(), 'kovra-core-'));
}

test('help, --help and -h print the usage line and every command and switch, and exit 0, without serving or running a subcommand', async () => {
  let first;
  for (const args of [['help', '--headless'], ['--help'], ['-h'], ['--kovra-server', '--help'], ['migrate', '-h']]) {
    const r = await run(args, { KOVRA_SERVER_DATA_DIR: tempDir() });
    assert.equal(r.code, 0, JSON.stringify(args));
    assert.ok(r.stdout.startsWith(USAGE + '\n\n'), JSON.stringify(args) + r.stdout);
    assert.equal(r.stderr, '', JSON.stringify(args));
    first ??= r.stdout;
    assert.equal(r.stdout, first, JSON.stringify(args));
  }
  // One line for each, its name first, then its text: the manual page is made from these lines.
  const named = first.split('\n').filter((line) => /^ {2}\S.*\S {2,}\S/.test(line)).map((line) => line.trim().split(/ {2,}/)[0]);
  for (const name of ['help', 'migrate', 'backup [create] [DOSYA]', 'restore DOSYA', '--kovra-server', '--headless', '--no-service',
    '--with-releases', '--version', '--help, -h']) {
    assert.ok(named.includes(name), `${name} is not in: ${named.join(' | ')}`);
  }
});

test('unrecognised commands exit 2 with the usage on standard error', async () => {
  const cases = [['HELP'], ['-x'], [''], ['help', 'me'], ['restore'], ['backup', 'restore'], ['backup', 'create', 'restore'],
    ['a', 'b', 'c', 'd', 'e'], ['migrate', 'now']];
  for (const args of cases) {
    const r = await run(args);
    assert.equal(r.code, 2, JSON.stringify(args));
    assert.equal(r.stderr, 'Bilinmeyen komut.\n' + USAGE + '\n', JSON.stringify(args));
    assert.equal(r.stdout, '');
  }
});

test('--version prints the name and version; an unknown option prints the usage and exits 2 without starting anything', async () => {
  const dataDir = tempDir();
  const version = (await request(server, 'GET', '/health')).json.version;
  for (const args of [['--version'], ['migrate', '--version'], ['--kovra-server', '--version']]) {
    const r = await run(args, { KOVRA_SERVER_DATA_DIR: dataDir });
    assert.deepEqual([r.code, r.stdout, r.stderr], [0, `kovra-server ${version}\n`, ''], JSON.stringify(args));
  }
  // Not a plain server with a stray switch, nor a backup without what was asked for: nothing runs,
  // so nothing reaches the database or the data folder.
  const env = { KOVRA_SERVER_DATA_DIR: dataDir, DATABASE_URL: server.env.DATABASE_URL, JWT_ACCESS_SECRET: 'a', JWT_REFRESH_SECRET: 'b', PORT: '0' };
  for (const args of [['--frobnicate'], ['--'], ['--kovra-server', '--verbose'], ['backup', '--with-release'], ['restore', 'x', '--no-services'], ['--HELP']]) {
    const r = await run(args, env);
    const unknown = args.find((a) => a.startsWith('--') && !['--kovra-server'].includes(a));
    assert.deepEqual([r.code, r.stdout, r.stderr], [2, '', `Bilinmeyen seçenek: ${unknown}\n${USAGE}\n`], JSON.stringify(args));
  }
  assert.deepEqual(readdirSync(dataDir), []);
  rmSync(dataDir, { recursive: true, force: true });
});

test('subcommands without a database URL name what is missing', async () => {
  const env = { KOVRA_SERVER_DATA_DIR: tempDir(), DATABASE_URL: '' };
  const cases = [
    [['migrate', '--kovra-server'], 'DATABASE_URL ortam değişkeni gerekli\n'],
    [['backup'], 'PostgreSQL yapılandırması bulunamadı.\n'],
    [['backup', 'restore', 'x.kovrabackup'], 'Önce hedef PostgreSQL bağlantısını yapılandır.\n'],
  ];
  for (const [args, message] of cases) {
    const r = await run(args, env);
    assert.equal(r.code, 1, args.join(' '));
    assert.equal(r.stderr, message);
  }
  rmSync(env.KOVRA_SERVER_DATA_DIR, { recursive: true, force: true });
});

test('migrate on an up-to-date database says that there was nothing to apply', async () => {
  const r = await run(['migrate'], { DATABASE_URL: server.env.DATABASE_URL, KOVRA_SERVER_DATA_DIR: server.dataDir });
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout, 'Uygulanacak göç yok; şema güncel.\n');
});

test('start-up failures end the process with the error and code 1', async () => {
  // A database address whose listener closes every connection at once.
  const noDatabase = net.createServer((socket) => socket.destroy()).listen(0, '127.0.0.1');
  await new Promise((r) => noDatabase.once('listening', r));
  const port = noDatabase.address().port;
  const base = { DATABASE_URL: server.env.DATABASE_URL, JWT_ACCESS_SECRET: 'a', JWT_REFRESH_SECRET: 'b', HOST: '127.0.0.1', PORT: '0', KOVRA_SERVER_DATA_DIR: server.dataDir };
  const cases = [
    [{ JWT_ACCESS_SECRET: undefined, JWT_REFRESH_SECRET: undefined }, /^Error: JWT_ACCESS_SECRET ortam değişkeni gerekli\n$/],
    [{ JWT_ACCESS_SECRET: '' }, /^Error: JWT_ACCESS_SECRET ortam değişkeni gerekli\n$/],
    [{ JWT_REFRESH_SECRET: '' }, /^Error: JWT_REFRESH_SECRET ortam değişkeni gerekli\n$/],
    [{ DATABASE_URL: undefined }, /^Error: DATABASE_URL ortam değişkeni gerekli\n$/],
    [{ DATABASE_URL: `postgresql://postgres@127.0.0.1:${port}/x` }, /^Error: .+/],
    [{ PORT: 'abc' }, /^Error: invalid port value\n$/],
    [{ PORT: '70000' }, /^Error: invalid port value\n$/],
    [{ PORT: String(server.port) }, /^Error: .*(in use|Address already)/i],
  ];
  try {
    for (const [overrides, expected] of cases) {
      const env = { ...base, ...overrides };
      for (const k of Object.keys(env)) if (env[k] === undefined) delete env[k];
      const r = await run([], env);
      assert.equal(r.code, 1, JSON.stringify(overrides) + r.stderr);
      assert.match(r.stderr, expected, JSON.stringify(overrides));
    }
  } finally {
    noDatabase.close();
  }
});

test('PORT=0: the server binds a port the system chooses and names it in its start and stop lines', async () => {
  const env = { ...BASE_ENV, DATABASE_URL: server.env.DATABASE_URL, JWT_ACCESS_SECRET: 'a', JWT_REFRESH_SECRET: 'b', HOST: '127.0.0.1',
    PORT: '0', KOVRA_SERVER_DATA_DIR: server.dataDir };
  const child = spawn(SERVER_BIN, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  // 'close': the output read to its end.
  const exited = new Promise((r) => child.once('close', (code) => r(code)));
  try {
    const said = await new Promise((resolve) => {
      const look = () => (/ dinliyor\n/.test(out) ? resolve(out) : undefined);
      child.stdout.on('data', look);
      child.stderr.on('data', look);
      exited.then(() => resolve(out));
    });
    const port = startedPort(said);
    assert.ok(port > 0, said);
    // The process itself holds the socket listening there, and answers on it.
    assert.ok(tcpSocketsOf(child.pid).some((s) => s.state === '0A' && s.local === `0100007F:${tablePort(port)}`), said);
    assert.equal((await fetch(`http://127.0.0.1:${port}/health`).then((r) => r.json())).status, 'ok');
    child.kill('SIGTERM');
    assert.equal(await exited, 0, out);
    assert.match(out, new RegExp(`Kovra API durduruldu: SIGTERM sinyali \\(127\\.0\\.0\\.1:${port}\\)\n$`));
  } finally {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
});

test('an unmatched path gets the NotFoundBody whatever its method', async () => {
  for (const [method, path, message] of [['GET', '/nope?x=1', 'Cannot GET /nope'], ['DELETE', '/a%20b', 'Cannot DELETE /a%20b'],
    ['GET', '/', 'Cannot GET /'], ['GET', '/health/', 'Cannot GET /health/'], ['GET', '/socket.iox', 'Cannot GET /socket.iox']]) {
    const r = await request(server, method, path);
    assert.equal(r.status, 404);
    assert.equal(r.headers.get('content-type'), 'application/json');
    assert.equal(r.text, JSON.stringify({ message, error: 'Not Found', statusCode: 404 }));
  }
});

test('a known path with another method gets 405 with its Allow text', async () => {
  const r = await request(server, 'DELETE', '/health');
  assert.equal(r.status, 405);
  assert.equal(r.text, '');
  assert.equal(r.headers.get('allow'), 'GET,HEAD');
  const head = await fetch(server.url('/health'), { method: 'HEAD' });
  assert.equal(head.status, 200);
  assert.equal(await head.text(), '');
  assert.ok(Number(head.headers.get('content-length')) > 0);
});

test('every OPTIONS request is a preflight answered by the CORS layer', async () => {
  for (const path of ['/auth/login', '/no/such/path']) {
    const r = await fetch(server.url(path), {
      method: 'OPTIONS',
      headers: { Origin: 'http://client.example', 'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'content-type,authorization' },
    });
    assert.equal(r.status, 200);
    assert.equal(await r.text(), '');
    assert.equal(r.headers.get('access-control-allow-origin'), 'http://client.example');
    assert.equal(r.headers.get('access-control-allow-methods'), 'GET,HEAD,PUT,PATCH,POST,DELETE');
    assert.equal(r.headers.get('access-control-allow-headers'), 'content-type,authorization');
    assert.equal(r.headers.get('vary'), 'origin, access-control-request-method, access-control-request-headers');
    assert.equal(r.headers.get('access-control-allow-credentials'), null);
  }
  const plain = await request(server, 'GET', '/nope');
  assert.equal(plain.headers.get('access-control-allow-origin'), null);
  assert.equal(plain.headers.get('vary'), 'origin, access-control-request-method, access-control-request-headers');
  const echoed = await fetch(server.url('/health'), { headers: { Origin: 'http://client.example' } });
  assert.equal(echoed.headers.get('access-control-allow-origin'), 'http://client.example');
  // The API reference says what these answers carry.
  const reference = readFileSync(new URL('../../docs/api/src/openapi.base.yaml', import.meta.url), 'utf8');
  const words = (reference.split('## Cross-origin requests (CORS)')[1] ?? '').split('\n    ## ')[0].replace(/\s+/g, ' ');
  for (const said of ['`access-control-allow-methods: GET,HEAD,PUT,PATCH,POST,DELETE`',
    '`vary: origin, access-control-request-method, access-control-request-headers`', 'never sends `access-control-allow-credentials`',
    'Every `OPTIONS` request, on any path, is a preflight: 200 with no body'])
    assert.ok(words.includes(said), `the reference's CORS section says ${said}`);
});

test('a body that is not JSON gets the BadRequestBody with the fault position', async () => {
  const cases = [['{', 'EOF while parsing an object at line 1 column 1'], ['[1,]', 'trailing comma at line 1 column 4'],
    ['[1\n2]', 'expected `,` or `]` at line 2 column 1'], ['\u000c{}', 'expected value at line 1 column 1']];
  for (const [raw, message] of cases) {
    const r = await request(server, 'POST', '/auth/login', { raw, headers: { 'content-type': 'application/json' } });
    assert.equal(r.status, 400);
    assert.equal(r.text, JSON.stringify({ message, error: 'Bad Request', statusCode: 400 }));
  }
});

test('the managed start reads server.json, migrates, serves and refuses a second start', async () => {
  const db = createDatabase('managed');
  const dataDir = tempDir();
  // The file's port is held by a listener that never answers: a server that took the file's port
  // would not start.
  const held = net.createServer(() => {}).listen(0, '127.0.0.1');
  await new Promise((r) => held.once('listening', r));
  const filePort = held.address().port;
  writeFileSync(join(dataDir, 'server.json'), JSON.stringify({ databaseUrl: db.url + '?schema=public', port: filePort, accessSecret: 'acc', refreshSecret: 'ref' }));
  // The file wins over the environment, except for PORT and HOST: several servers share one
  // server.json, each on its own port and address (here one the system chooses).
  const env = { KOVRA_SERVER_DATA_DIR: dataDir, DATABASE_URL: 'postgresql://nowhere/x', PORT: '0', HOST: '127.0.0.1', JWT_ACCESS_SECRET: '' };
  const child = spawn(SERVER_BIN, ['--kovra-server'], { env: { ...BASE_ENV, ...env }, stdio: 'pipe' });
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (out += d));
  const log = () => (existsSync(join(dataDir, 'server.log')) ? readFileSync(join(dataDir, 'server.log'), 'utf8') : '');
  try {
    // The port it bound, from its start line in server.log.
    let port;
    for (const deadline = Date.now() + 60000; port === undefined && child.exitCode === null && Date.now() < deadline; ) {
      await new Promise((r) => setTimeout(r, 50));
      port = startedPort(log());
    }
    assert.ok(port > 0 && port !== filePort, `${port}: ${out}${log()}`);
    const health = await fetch(`http://127.0.0.1:${port}/health`).then((r) => r.json());
    assert.equal(health?.status, 'ok', out);
    assert.equal(out, '');
    assert.match(log(), new RegExp(`^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z\\] Kovra API başlatılıyor: 127\\.0\\.0\\.1:0\n`, 'm'));
    assert.match(log(), new RegExp(`Kovra sunucusu \\(.+\\) 127\\.0\\.0\\.1:${port} dinliyor`));
    // The version of the build, as the suite's server started from the environment reports it.
    assert.equal(health.version, (await request(server, 'GET', '/health')).json.version);
    // The line after the start line names that version and the migrations this start applied (all
    // of them, on a fresh database).
    const applied = log().match(new RegExp(`başlatılıyor: 127\\.0\\.0\\.1:0\n\\[[^\\]]+\\] Sürüm: ${health.version.replaceAll('.', '\\.')}; uygulanan göç: (\\d+)\n`));
    assert.ok(applied && Number(applied[1]) > 0, log());
    // A second start on that port finds it answering: the same exit code, nothing started, and it
    // says so.
    const before = log();
    const second = await run(['--headless'], { ...env, PORT: String(port) });
    const refusal = `Sunucu başlatılmadı: port ${port} üzerinde zaten bir sunucu yanıt veriyor.`;
    assert.deepEqual([second.code, second.stdout, second.stderr], [0, '', refusal + '\n']);
    const added = log().slice(before.length);
    assert.match(added, new RegExp(`^\\[[^\\]]+\\] ${refusal.replaceAll('.', '\\.')}$`, 'm'));
  } finally {
    child.kill('SIGKILL');
    held.close();
    db.drop();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('a busy port in the managed start: the error is the last line, server.log names the address', async () => {
  const dataDir = tempDir();
  // A listener that never answers HTTP, so the probe for a running server finds none.
  const squatter = net.createServer(() => {}).listen(0, '0.0.0.0');
  await new Promise((r) => squatter.once('listening', r));
  const { port } = squatter.address();
  writeFileSync(join(dataDir, 'server.json'), JSON.stringify({ databaseUrl: server.env.DATABASE_URL, port, accessSecret: 'acc', refreshSecret: 'ref' }));
  try {
    const r = await run(['--kovra-server'], { KOVRA_SERVER_DATA_DIR: dataDir });
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /Error: Address already in use\n$/);
    assert.match(readFileSync(join(dataDir, 'server.log'), 'utf8'), new RegExp(`0\\.0\\.0\\.0:${port} dinlenemedi: Address already in use`));
  } finally {
    squatter.close();
    rmSync(dataDir, { recursive: true, force: true });
  }
});

test('the managed start without any database configuration logs and exits 1', async () => {
  const dataDir = tempDir();
  const r = await run(['--kovra-server'], { KOVRA_SERVER_DATA_DIR: dataDir });
  assert.equal(r.code, 1);
  assert.equal(r.stdout + r.stderr, '');
  assert.match(readFileSync(join(dataDir, 'server.log'), 'utf8'), /\] Önce PostgreSQL bağlantısını yapılandırın\.\n$/);
  rmSync(dataDir, { recursive: true, force: true });
});

test('POST /updates/stop from loopback with the right token ends the process with 0', async () => {
  const own = await startServer();
  try {
    const refused = await request(own, 'POST', '/updates/stop', { body: { token: 'nope' } });
    assert.equal(refused.status, 403);
    assert.equal(refused.text, '{"code":"BAD_TOKEN","message":"Geçersiz kapatma anahtarı."}');
    const { createHmac } = await import('node:crypto');
    // the token is computed by the operations library; the console side is tested there
    const tokenOf = (secret, message) => createHmac('sha256', secret).update(message).digest('hex');
    const exited = new Promise((r) => own.child.once('exit', (code) => r(code)));
    const ok = await request(own, 'POST', '/updates/stop', { body: { token: tokenOf(own.env.JWT_ACCESS_SECRET, 'kovra-stop1') } });
    assert.equal(ok.status, 201);
    assert.equal(ok.text, '{"ok":true}');
    assert.equal(await exited, 0);
    await own.logged(new RegExp(`Kovra API durduruldu: yerel durdurma isteği \\(127\\.0\\.0\\.1:${own.port}\\)\n$`));
  } finally {
    await own.stop();
  }
});

// curl from the given local address; returns the status and the body.
function curlStop(url, body, args = []) {
  const out = execFileSync('curl', ['-s', '-g', '-w', '\n%{http_code}', '-H', 'content-type: application/json', '--data-binary', '@-', ...args, url],
    { input: body });
  const text = out.toString();
  const cut = text.lastIndexOf('\n');
  return { status: Number(text.slice(cut + 1)), text: text.slice(0, cut) };
}

// The stop token as openssl computes it: HMAC-SHA256 of the stop message keyed with the secret.
const opensslToken = (secret) =>
  execFileSync('openssl', ['dgst', '-sha256', '-hmac', secret], { input: 'kovra-stop1' }).toString().trim().split('= ')[1];

test('POST /updates/stop on a server bound to "::": loopback peers of both families, refusals in order', async () => {
  for (const [host, refusals] of [['[::1]', true], ['127.0.0.1', false]]) {
    const own = await startServer({ env: { HOST: '::' } });
    try {
      const url = `http://${host}:${own.port}/updates/stop`;
      const token = opensslToken(own.env.JWT_ACCESS_SECRET);
      assert.match(token, /^[0-9a-f]{64}$/);
      if (refusals) {
        const cases = [
          // [body, curl arguments, status, answer]
          [JSON.stringify({ token }), ['--interface', '127.0.0.2'], 403, '{"code":"LOCAL_ONLY","message":"Bu istek yalnızca bu bilgisayardan yapılabilir."}'],
          ['{"token":', ['--interface', '127.0.0.2'], 400, null],
          [JSON.stringify({ token: token.toUpperCase() }), [], 403, '{"code":"BAD_TOKEN","message":"Geçersiz kapatma anahtarı."}'],
          ['', [], 403, '{"code":"BAD_TOKEN","message":"Geçersiz kapatma anahtarı."}'],
          [`[${JSON.stringify(token)}]`, [], 403, '{"code":"BAD_TOKEN","message":"Geçersiz kapatma anahtarı."}'],
          [`{"token":"${'a'.repeat(1048577 - 12)}"}`, [], 400, '{"code":"INVALID_BODY","message":"Gövde okunamadı."}'],
        ];
        for (const [body, args, status, answer] of cases) {
          const target = args.length ? `http://127.0.0.1:${own.port}/updates/stop` : url;
          const r = curlStop(target, body, args);
          assert.equal(r.status, status, `${body.slice(0, 20)} ${args}`);
          if (answer) assert.equal(r.text, answer);
        }
        assert.equal(Buffer.byteLength(`{"token":"${'a'.repeat(1048577 - 12)}"}`), 1048577);
      }
      const exited = new Promise((r) => own.child.once('exit', (code) => r(code)));
      // The process ends 150 ms after its answer, not after some wait of its own (a drain of
      // seconds): set against what starting and ending the curl process took just now, which grows
      // with the machine's load, with room for the process's own end (its threads and sessions).
      const started = Date.now();
      const ok = curlStop(url, JSON.stringify({ token }));
      const answered = Date.now();
      assert.deepEqual(ok, { status: 201, text: '{"ok":true}' }, host);
      assert.equal(await exited, 0);
      const gone = Date.now() - answered;
      assert.ok(gone < 3000 + 2 * (answered - started), `gone ${gone} ms after the answer; curl took ${answered - started} ms`);
    } finally {
      await own.stop();
    }
  }
});
