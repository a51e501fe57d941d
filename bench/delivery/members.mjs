// The members of the delivery benchmark, in child processes of their own so that their reading
// does not slow the process that measures. Two kinds:
//   stream  "/stream" clients of our server (bench/lib/ws.mjs), counting "message:created";
//   xmpp    occupants of one group room of an XMPP server over plain TCP (anonymous sign-in),
//           counting the room's messages that carry a body.
// Each child notes the monotonic time (process.hrtime, shared by the processes of one machine) at
// which its own sockets have all received the message they wait for.
//
//   const pool = memberPool(processes, cpus);
//   await pool.add({ kind, base | port, room, tokens | nicks });   // spread over the children
//   const at = await pool.deliver(send);   // arms every child, runs send(), resolves to the last arrival (ns)
//   pool.close();
import { childPool } from '../lib/load.mjs';
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { streamClientsInWaves } from '../lib/ws.mjs';

const EVENT = Buffer.from('42/stream,["message:created"');

// One occupant of `room` (room@conference.localhost) on the XMPP server at `port`, joined as `nick`
// without history; resolves to { send(text), close() } once the server has confirmed the join.
// `onBody()` runs for every message with a body that arrives after that.
export function xmppOccupant(port, room, nick, onBody = () => {}, { owner = false } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.setNoDelay(true);
    const timer = setTimeout(() => reject(new Error(`${nick}: not in the room within 120 s`)), 120000);
    const header = "<?xml version='1.0'?><stream:stream to='localhost' xmlns='jabber:client' " +
      "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
    const send = (text) => sock.write(text);
    const conn = { send, close: () => sock.destroy() };
    const roomJid = `${room}@conference.localhost`;
    let step = 'features';
    let text = '';
    let carry = '';
    const joined = () => {
      step = 'joined';
      text = '';
      clearTimeout(timer);
      resolve(conn);
    };
    sock.on('connect', () => send(header));
    sock.on('error', reject);
    sock.on('data', (chunk) => {
      if (step === 'joined') {
        // Counting only: a body's tag may be split over two reads.
        const s = carry + chunk.toString('latin1');
        for (let at = s.indexOf('<body>'); at >= 0; at = s.indexOf('<body>', at + 6)) onBody();
        carry = s.slice(-5);
        return;
      }
      text += chunk.toString('latin1');
      if (step === 'features' && text.includes('</stream:features>')) {
        if (!text.includes('ANONYMOUS')) return reject(new Error('no anonymous sign-in: ' + text.slice(0, 400)));
        step = 'auth';
        text = '';
        send("<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='ANONYMOUS'/>");
      } else if (step === 'auth' && /<success|<failure/.test(text)) {
        if (text.includes('<failure')) return reject(new Error('sign-in failed: ' + text));
        step = 'features2';
        text = '';
        send(header);
      } else if (step === 'features2' && text.includes('</stream:features>')) {
        step = 'bind';
        text = '';
        send("<iq type='set' id='bind'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></iq>");
      } else if (step === 'bind' && text.includes('</iq>')) {
        if (!text.includes("type='result'") && !text.includes('type="result"')) return reject(new Error('bind: ' + text));
        step = 'join';
        text = '';
        send(`<presence to='${roomJid}/${nick}'><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>`);
      } else if (step === 'join' && /<presence[^>]*type=.error/.test(text)) {
        reject(new Error(`${nick}: join refused: ` + text.slice(-400)));
      } else if (step === 'join' && /status code=.110/.test(text)) {
        if (!owner) return joined();
        // The creator of a new room makes it an instant room with the default settings.
        step = 'config';
        text = '';
        send(`<iq type='set' id='conf' to='${roomJid}'><query xmlns='http://jabber.org/protocol/muc#owner'>` +
          "<x xmlns='jabber:x:data' type='submit'/></query></iq>");
      } else if (step === 'config' && /<iq[^>]*id=.conf/.test(text) && text.includes('</iq>') || /<iq[^>]*id=.conf[^>]*\/>/.test(text)) {
        if (!/type=.result/.test(text)) return reject(new Error('room configuration: ' + text.slice(-400)));
        joined();
      }
    });
  });
}

function child() {
  const sockets = [];
  let received = 0;
  let bytes = 0; // the length of the last message a socket received
  let target = Infinity;
  const onArrival = () => {
    if (++received === target) process.send({ type: 'arrived', at: String(process.hrtime.bigint()) });
  };
  process.on('message', async (m) => {
    if (m.type === 'add') {
      let failed = 0;
      if (m.kind === 'stream') {
        const onEvent = (data) => {
          if (data.length <= EVENT.length || !data.subarray(0, EVENT.length).equals(EVENT)) return;
          bytes = data.length;
          onArrival();
        };
        failed = await streamClientsInWaves(m.base, m.tokens, { onEvent }, sockets);
      } else {
        // A join that a busy server dropped is tried again, twice at most.
        const join = async (nick) => {
          for (let attempt = 1; ; attempt++) {
            try {
              return await xmppOccupant(m.port, m.room, attempt === 1 ? nick : `${nick}-${attempt}`, onArrival);
            } catch (e) {
              if (attempt === 3) throw e;
            }
          }
        };
        for (let i = 0; i < m.nicks.length; i += 50) {
          const wave = await Promise.allSettled(m.nicks.slice(i, i + 50).map(join));
          for (const r of wave) {
            if (r.status === 'fulfilled') sockets.push(r.value);
            else {
              failed++;
              if (failed === 1) console.error(String(r.reason));
            }
          }
        }
      }
      process.send({ type: 'added', failed });
    }
    if (m.type === 'arm') {
      target = received + sockets.length;
      process.send({ type: 'armed', empty: sockets.length === 0 });
    }
    if (m.type === 'count') process.send({ type: 'count', received, bytes, sockets: sockets.length });
    if (m.type === 'close') {
      for (const s of sockets) s.close();
      sockets.length = 0;
      process.send({ type: 'closed' });
    }
  });
  process.send({ type: 'started' });
}

export function memberPool(processes = 4, cpus = undefined) {
  const { children, reply, started } =
    childPool(fileURLToPath(import.meta.url), { BENCH_MEMBER_CHILD: '1' }, processes, cpus);
  const all = async (message, type) => {
    const replies = children.map((c) => reply(c, type));
    for (const c of children) c.send(message);
    return Promise.all(replies);
  };
  return {
    // Connects the members (tokens or nicks), spread over the children; resolves to the number that failed.
    async add(joining) {
      await started;
      const list = joining.tokens ?? joining.nicks;
      const key = joining.tokens ? 'tokens' : 'nicks';
      const per = Math.ceil(list.length / children.length);
      const replies = children.map((c, k) => {
        const r = reply(c, 'added');
        c.send({ type: 'add', ...joining, [key]: list.slice(k * per, (k + 1) * per) });
        return r;
      });
      return (await Promise.all(replies)).reduce((a, m) => a + m.failed, 0);
    },
    // Arms every child for one message to each of its sockets, runs `send` (which returns the
    // start time, process.hrtime.bigint()) and resolves to the time until the last socket had it, in ms.
    async deliver(send, timeoutMs = 60000) {
      const armed = await all({ type: 'arm' }, 'armed');
      const waiting = children.filter((_, k) => !armed[k].empty);
      const arrivals = Promise.all(waiting.map((c) => reply(c, 'arrived')));
      const t0 = await send();
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error('a message did not reach every member within the time limit')), timeoutMs);
      });
      const at = await Promise.race([arrivals, timeout]);
      clearTimeout(timer);
      const last = at.reduce((a, m) => (BigInt(m.at) > a ? BigInt(m.at) : a), 0n);
      return Number(last - t0) / 1e6;
    },
    async counts() {
      const r = await all({ type: 'count' }, 'count');
      return { received: r.reduce((a, m) => a + m.received, 0), sockets: r.reduce((a, m) => a + m.sockets, 0),
        bytes: Math.max(...r.map((m) => m.bytes)) };
    },
    closeSockets: () => all({ type: 'close' }, 'closed'),
    close: () => children.forEach((c) => c.kill('SIGKILL')),
  };
}

if (process.env.BENCH_MEMBER_CHILD) child();
