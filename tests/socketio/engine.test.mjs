// The Engine.IO layer: echo through the real engine.io-client, then the protocol's error answers,
// heartbeat, time-outs and limits with raw HTTP and WebSocket clients.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, once, sleep, connect, EngineSocket, RawWebSocket, handshake, get, post, pollUrl } from './lib.mjs';

// A raw polling session connected to "/" whose queue is empty (the host's "auth" event read).
async function connectRaw(base) {
  const { sid } = await handshake(base);
  await post(base, sid, '40');
  let body = '';
  while (!body.includes('42["auth"')) {
    const part = (await get(base, sid)).body;
    if (part.split('\x1e').includes('2')) await post(base, sid, '3'); // a ping came first
    body += part;
  }
  return sid;
}

describe('engine mode echo', () => {
  let host;
  before(async () => {
    host = await startHost(['--mode', 'engine']);
  });
  after(() => host.stop());

  for (const transports of [['polling'], ['websocket'], ['polling', 'websocket']]) {
    test(`text and binary messages come back unchanged (${transports.join('+')})`, async () => {
      const s = new EngineSocket(host.url, { transports, path: '/socket.io/' });
      try {
        await once(s, 'open');
        if (transports.length === 2) await once(s, 'upgrade');
        const got = [];
        s.on('message', (m) => got.push(typeof m === 'string' ? m : Buffer.from(m)));
        const sent = ['hello', '\u00e9\u20ac\ud83d\ude00', 'x'.repeat(50000), Buffer.from([0, 1, 2, 254, 255]), Buffer.alloc(0)];
        for (const m of sent) s.send(m);
        for (const deadline = Date.now() + 30000; got.length < sent.length && Date.now() < deadline; ) await sleep(20);
        assert.deepEqual(got, sent);
      } finally {
        s.close();
      }
    });
  }
});

describe('engine mode echo over a raw WebSocket', () => {
  let host;
  before(async () => {
    host = await startHost(['--mode', 'engine']);
  });
  after(() => host.stop());

  // The connection gives up its buffers while idle: a frame that reaches the server in pieces,
  // and large answers, still come through whole before and after idle spells.
  test('large messages written in pieces come back whole after idle periods', async () => {
    const ws = await RawWebSocket.open(host.port, '/socket.io/?EIO=4&transport=websocket');
    await ws.next(); // open packet
    try {
      for (const [k, size] of [[0, 90000], [1, 200], [2, 99999], [3, 70000]]) {
        const text = '4' + String.fromCharCode(97 + k).repeat(size - 1);
        const bytes = ws.frame(0x1, text);
        // The header alone, then the payload in four parts with pauses between them.
        const cuts = [2, 6, 20000, 45000, 80000].filter((c) => c < bytes.length);
        let from = 0;
        for (const cut of [...cuts, bytes.length]) {
          ws.sock.write(bytes.subarray(from, cut));
          from = cut;
          await sleep(30);
        }
        assert.equal(await ws.next(), text, `message ${k} of ${size} bytes`);
        await sleep(200);
      }
    } finally {
      ws.destroy();
    }
  });
});

describe('protocol answers and limits', () => {
  let host;
  before(async () => {
    host = await startHost(['--max-payload', '1000', '--max-queued-bytes', '100000']);
  });
  after(() => host.stop());

  test('errors of the handshake and of unknown sessions', async () => {
    const cases = [
      ['GET', '/socket.io/?EIO=4&transport=bogus', 400, 0, 'Transport unknown'],
      ['GET', '/socket.io/?EIO=4', 400, 0, 'Transport unknown'],
      ['GET', '/socket.io/?EIO=4&transport=polling&sid=unknown', 400, 1, 'Session ID unknown'],
      ['POST', '/socket.io/?EIO=4&transport=polling&sid=unknown', 400, 1, 'Session ID unknown'],
      ['POST', '/socket.io/?EIO=4&transport=polling', 400, 2, 'Bad handshake method'],
      ['PUT', '/socket.io/?EIO=4&transport=polling', 400, 2, 'Bad handshake method'],
      ['GET', '/socket.io/?EIO=3&transport=polling', 400, 5, 'Unsupported protocol version'],
      ['GET', '/socket.io/?transport=polling', 400, 5, 'Unsupported protocol version'],
      ['GET', '/socket.io/?EIO=4&transport=websocket', 400, 3, 'Bad request'], // no upgrade headers
    ];
    for (const [method, path, status, code, message] of cases) {
      const res = await fetch(host.url + path, { method });
      assert.equal(res.status, status, `${method} ${path}`);
      assert.match(res.headers.get('content-type'), /application\/json/);
      assert.deepEqual(await res.json(), { code, message }, `${method} ${path}`);
    }
    const { sid } = await handshake(host.url);
    const odd = await fetch(pollUrl(host.url, sid), { method: 'PUT', body: 'x' });
    assert.equal(odd.status, 400);
    assert.deepEqual(await odd.json(), { code: 3, message: 'Bad request' });
  });

  test('the endpoint is the path and what lies below it, nothing else', async () => {
    const exact = await fetch(host.url + '/socket.io?EIO=4&transport=polling');
    assert.equal(exact.status, 200);
    assert.match(await exact.text(), /^0\{"sid":/);
    const lookalike = await fetch(host.url + '/socket.iox/?EIO=4&transport=polling');
    assert.equal(lookalike.status, 404);
  });

  test('a second GET while one is pending gets 400 and closes the session', async () => {
    const sid = await connectRaw(host.url);
    const first = get(host.url, sid); // pending: nothing queued
    await sleep(300); // let it reach the server first
    const second = await get(host.url, sid);
    assert.equal(second.status, 400);
    assert.equal((await first).body.split('\x1e').at(-1), '1'); // the close packet
    assert.equal((await get(host.url, sid)).status, 400);
  });

  test('a POST body over the maximum payload gets 413 and ends the session', async () => {
    const { sid } = await handshake(host.url);
    const noops = (n) => '6x' + '\x1e6'.repeat(n); // harmless packets
    const exact = await post(host.url, sid, noops(499)); // exactly 1000 bytes
    assert.equal(exact.status, 200);
    assert.equal(exact.body, 'ok');
    const over = await post(host.url, sid, noops(499) + 'y');
    assert.equal(over.status, 413);
    const after = await get(host.url, sid);
    assert.equal(after.status, 400);
    assert.deepEqual(JSON.parse(after.body), { code: 1, message: 'Session ID unknown' });
  });

  test('a malformed POST body closes the session', async () => {
    const { sid } = await handshake(host.url);
    assert.equal((await post(host.url, sid, '4a\x1e\x1e4b')).status, 400);
    assert.equal((await get(host.url, sid)).status, 400);
  });

  test('the outgoing queue of a client that does not read holds small packets up to its byte bound', async () => {
    const sid = await connectRaw(host.url);
    // The flood runs on a worker and no GET may drain the queue meanwhile: its end is asked for on
    // another session, which hears how many packets the last finished flood queued.
    const observer = await connect(host.url, { transports: ['websocket'] });
    const lastFlood = () => observer.timeout(30000).emitWithAck('test:last-flood');
    const flooded = async (body) => {
      const before = await lastFlood();
      await post(host.url, sid, body);
      for (const deadline = Date.now() + 30000; (await lastFlood()) === before; await sleep(50)) {
        assert.ok(Date.now() < deadline, 'the flood did not end');
      }
    };
    // No GET is pending while the host floods, so everything stays queued: 500 small packets are
    // far below 100,000 bytes, bookkeeping included.
    await flooded('42["test:flood",500,10]');
    const body = (await get(host.url, sid)).body;
    const floods = body.split('\x1e').filter((p) => p.startsWith('42["flood"'));
    assert.equal(floods.length, 500);
    assert.equal(floods[0], '42["flood",0,"xxxxxxxxxx"]');
    assert.equal(floods[499], '42["flood",499,"xxxxxxxxxx"]');
    await post(host.url, sid, '421["test:last-flood"]');
    let answer = '';
    while (!answer.includes('431[')) answer += (await get(host.url, sid)).body;
    assert.match(answer, /431\[500\]/);

    // 30,000-byte events against a 100,000-byte bound: three fit.
    await flooded('42["test:flood",10,30000]');
    const big = (await get(host.url, sid)).body.split('\x1e').filter((p) => p.startsWith('42["flood"'));
    assert.equal(big.length, 3);
    observer.close();
  });

  test('a close packet from the client answers its waiting GET with a noop', async () => {
    const sid = await connectRaw(host.url);
    const waiting = get(host.url, sid); // pending: nothing queued
    await sleep(300);
    assert.deepEqual(await post(host.url, sid, '1'), { status: 200, body: 'ok' });
    assert.deepEqual(await waiting, { status: 200, body: '6' });
    assert.equal((await get(host.url, sid)).status, 400);
  });

  test('binary attachments over raw polling travel as "b" packets', async () => {
    const sid = await connectRaw(host.url);
    const payload = Buffer.from([1, 2, 3, 250]).toString('base64');
    await post(host.url, sid, `451-["message",{"_placeholder":true,"num":0},"t"]\x1eb${payload}`);
    let body = '';
    while (!body.includes('message-back')) body += (await get(host.url, sid)).body;
    const parts = body.split('\x1e').filter((p) => p !== '2');
    assert.deepEqual(parts, ['451-["message-back",{"_placeholder":true,"num":0},"t"]', 'b' + payload]);
  });

  test('a poll sent right after the upgrade packet finds the session upgraded', async () => {
    for (let round = 0; round < 50; round++) {
      const { sid } = await handshake(host.url);
      const ws = await RawWebSocket.open(host.port, `/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
      try {
        assert.equal(ws.status, 101);
        ws.send('2probe');
        assert.equal(await ws.next(), '3probe');
        ws.send('5');
        const poll = await get(host.url, sid);
        assert.equal(poll.status, 400, `round ${round}: ${poll.body}`);
        // The session lives on over the WebSocket.
        ws.send('40');
        assert.match(await ws.next(), /^40\{"sid":/, `round ${round}`);
      } finally {
        ws.destroy();
      }
    }
  });

  test('a server-side close over polling sends the close packet in an answer of its own', async () => {
    for (const waiting of [false, true]) {
      const sid = await connectRaw(host.url);
      // A GET sent before the command and left waiting, or none: either way the disconnect packet
      // and the close packet come in answers of their own.
      const first = waiting ? get(host.url, sid) : null;
      assert.equal((await post(host.url, sid, '42["test:disconnect",true]')).status, 200);
      const answers = first ? [(await first).body] : [];
      while (!answers.at(-1)?.split('\x1e').includes('1') && answers.length < 10) {
        const poll = await get(host.url, sid);
        assert.equal(poll.status, 200, `waiting ${waiting}: ${answers.join(' | ')}`);
        answers.push(poll.body);
      }
      const packets = answers.map((body) => body.split('\x1e').filter((p) => p !== '2'));
      assert.deepEqual(packets.slice(-2), [['41'], ['1']], `waiting ${waiting}`);
      assert.equal((await get(host.url, sid)).status, 400);
    }
  });

  test('a server-side close after the probe completes the upgrade and closes over the WebSocket', async () => {
    const sid = await connectRaw(host.url);
    const ws = await RawWebSocket.open(host.port, `/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
    try {
      ws.send('2probe');
      assert.equal(await ws.next(), '3probe');
      assert.equal((await post(host.url, sid, '42["test:disconnect",true]')).status, 200);
      // A poll or a post the client sent before it read "3probe" is answered as during any
      // upgrade, so that its polling can pause: an error there would end the client's session
      // as a lost transport before the upgrade brings the namespace's disconnect.
      for (let i = 0; i < 3; i++) {
        const poll = await get(host.url, sid);
        assert.deepEqual([poll.status, poll.body], [200, '6']);
      }
      assert.equal((await post(host.url, sid, '6')).status, 200);
      ws.send('5');
      assert.equal(await ws.next(), '41');
      assert.equal(await ws.closed(), 1000);
      assert.equal((await get(host.url, sid)).status, 400);
    } finally {
      ws.destroy();
    }
  });

  test('a second WebSocket for an upgraded session is accepted and closed at once', async () => {
    const { sid } = await handshake(host.url);
    const ws = await RawWebSocket.open(host.port, `/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
    assert.equal(ws.status, 101);
    ws.send('2probe');
    assert.equal(await ws.next(), '3probe');
    ws.send('5');
    ws.send('40');
    assert.match(await ws.next(), /^40\{"sid":/);
    assert.equal(await ws.next(), '42["auth",{}]');
    const again = await RawWebSocket.open(host.port, `/socket.io/?EIO=4&transport=websocket&sid=${sid}`);
    assert.equal(again.status, 101);
    assert.equal(await again.closed(), 1000);
    assert.equal(again.messages.length, 0);
    assert.equal((await get(host.url, sid)).status, 400); // polling is over for this session
    // The upgraded session goes on.
    ws.send('42["message","still here"]');
    let m;
    do m = await ws.next(); while (m === '2');
    assert.equal(m, '42["message-back","still here"]');
    ws.destroy();
    again.destroy();
  });
});

describe('heartbeat and time-outs', () => {
  let host;
  before(async () => {
    // Pings come often, and a client has 2 s to answer each: time enough on a busy machine. The
    // connect time-out stays at its default, so a raw client that is slow to join is not closed.
    host = await startHost(['--ping-interval', '200', '--ping-timeout', '2000']);
  });
  after(() => host.stop());

  test('handshake announces the configured values', async () => {
    const open = await handshake(host.url);
    assert.equal(open.sid.length, 20);
    assert.deepEqual(open.upgrades, ['websocket']);
    assert.equal(open.pingInterval, 200);
    assert.equal(open.pingTimeout, 2000);
    assert.equal(open.maxPayload, 100000);
    assert.deepEqual(Object.keys(open), ['sid', 'upgrades', 'pingInterval', 'pingTimeout', 'maxPayload']);
  });

  test('a client that stops answering pings is dropped after the time-out', async () => {
    const sid = await connectRaw(host.url);
    // Answer two pings: the session stays.
    for (let answered = 0; answered < 2; ) {
      const r = await get(host.url, sid);
      assert.equal(r.status, 200);
      if (r.body.split('\x1e').includes('2')) {
        await post(host.url, sid, '3');
        answered++;
      }
    }
    // Then go silent.
    const t0 = Date.now();
    let closedBy;
    for (;;) {
      const r = await get(host.url, sid);
      if (r.status === 400 || r.body.split('\x1e').includes('1')) {
        closedBy = Date.now() - t0;
        break;
      }
      assert.ok(Date.now() - t0 < 30000, 'session still alive');
    }
    // The next ping comes 200 ms after the last answer and waits 2 s for its own.
    assert.ok(closedBy >= 1000 && closedBy < 30000, `closed after ${closedBy} ms`);
  });

  test('pings on WebSocket too: a silent raw client is closed, an answering one stays', async () => {
    const silent = await RawWebSocket.open(host.port, '/socket.io/?EIO=4&transport=websocket');
    assert.equal(silent.status, 101);
    assert.match(await silent.next(), /^0\{"sid":"[^"]+","upgrades":\[\]/);
    silent.send('40');
    assert.match(await silent.next(), /^40\{"sid":/);
    assert.equal(await silent.next(), '42["auth",{}]');
    assert.equal(await silent.next(), '2');
    await silent.closed(15000);

    const polite = await RawWebSocket.open(host.port, '/socket.io/?EIO=4&transport=websocket');
    await polite.next();
    polite.send('40');
    await polite.next();
    await polite.next(); // "auth"
    const t0 = Date.now();
    while (Date.now() - t0 < 1200) {
      const m = await polite.next(10000);
      assert.equal(m, '2');
      polite.send('3');
    }
    polite.send('42["message","alive"]');
    // Pings may come first.
    let m;
    do m = await polite.next(); while (m === '2');
    assert.equal(m, '42["message-back","alive"]');
    polite.destroy();
  });
});

describe('connect time-out', () => {
  let host;
  before(async () => {
    // Pings at their default pace (the first after 25 s, with 20 s to answer it): a session that
    // answers them can only be ended by the connect time-out, however slow the machine.
    host = await startHost(['--connect-timeout', '400']);
  });
  after(() => host.stop());

  test('a session that joins no namespace is closed after the connect time-out', async () => {
    // The time-out runs from the session's creation, so the clock starts before the handshake.
    const t0 = Date.now();
    const { sid } = await handshake(host.url);
    // Keep answering pings so only the connect time-out can end it.
    let ended = false;
    while (Date.now() - t0 < 40000) {
      const r = await get(host.url, sid);
      if (r.status === 400 || r.body.split('\x1e').includes('1')) {
        ended = true;
        break;
      }
      if (r.body.split('\x1e').includes('2')) await post(host.url, sid, '3');
    }
    assert.ok(ended, 'still open');
    assert.ok(Date.now() - t0 >= 350, 'closed before the time-out');
  });
});

describe('WebSocket limits', () => {
  let host;
  before(async () => {
    host = await startHost(['--mode', 'engine', '--ws-max-frame', '1000', '--max-payload', '3000']);
  });
  after(() => host.stop());

  async function open() {
    const ws = await RawWebSocket.open(host.port, '/socket.io/?EIO=4&transport=websocket');
    await ws.next(); // open packet
    return ws;
  }

  test('frames and messages within the limits pass, larger ones close with 1009', async () => {
    const ok = await open();
    ok.sendFrame(0x1, '4' + 'a'.repeat(999)); // one frame of exactly 1000 bytes
    assert.equal(await ok.next(), '4' + 'a'.repeat(999));
    ok.sendFrame(0x1, '4' + 'b'.repeat(899), false);
    ok.sendFrame(0x0, 'c'.repeat(1000), false);
    ok.sendFrame(0x0, 'd'.repeat(1000)); // 2900 bytes in three frames
    assert.equal(await ok.next(), '4' + 'b'.repeat(899) + 'c'.repeat(1000) + 'd'.repeat(1000));
    ok.destroy();

    const bigFrame = await open();
    bigFrame.sendFrame(0x1, '4' + 'a'.repeat(1000));
    assert.equal(await bigFrame.closed(), 1009);

    const bigMessage = await open();
    for (let i = 0; i < 3; i++) bigMessage.sendFrame(i === 0 ? 0x1 : 0x0, (i === 0 ? '4' : '') + 'e'.repeat(999), false);
    bigMessage.sendFrame(0x0, 'fff', true); // 1000 + 999 + 999 + 3 = 3001 bytes
    assert.equal(await bigMessage.closed(), 1009);

    const unmasked = await open();
    unmasked.sock.write(Buffer.from([0x81, 0x02, 0x34, 0x78])); // "4x" without a mask
    assert.equal(await unmasked.closed(), 1002);
  });
});
