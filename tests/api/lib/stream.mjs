// socket.io clients of "/stream" that keep what they receive.
import assert from 'node:assert/strict';
import { io } from 'socket.io-client';
import { eventFault, replyFault } from './api-docs.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `check` every `every` ms until it gives a truthy value, which it returns; fails the test
// with `what` after `ms`.
export async function until(what, check, ms = 20000, every = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(every);
  }
}

// The socket of a fresh connection; `options` go to socket.io-client. Its connect time-out is
// generous: a test may open hundreds at once on a busy machine.
export const CONNECT_TIMEOUT = 60000;
// `promise`, or a failure naming `what` once it has not settled within `ms`: the guard against a
// hang of a wait for an event that has no bound of its own (as generous as the connect's).
export function within(what, promise, ms = CONNECT_TIMEOUT) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms} ms`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// The reason of the disconnect that ends `socket` once it has connected, as the server drops a
// socket it refuses; fails when the connect itself fails.
export const dropped = (socket) => within('the socket dropped', new Promise((resolve, reject) => {
  socket.once('disconnect', resolve);
  socket.once('connect_error', reject);
}));

function open(server, token, options = {}) {
  return io(`${server.base}/stream`, {
    auth: { token },
    transports: ['websocket'],
    reconnection: false,
    forceNew: true,
    timeout: CONNECT_TIMEOUT,
    ...options,
  });
}

// Settles when the socket has joined "/stream"; fails on a refused connect, and when the
// transport closes before the join (no connect_error comes then).
function connected(socket) {
  return new Promise((resolve, reject) => {
    const done = () => {
      socket.off('connect', joined);
      socket.off('connect_error', refused);
      socket.off('disconnect', closed);
    };
    const joined = () => {
      done();
      resolve();
    };
    const refused = (err) => {
      done();
      reject(err);
    };
    const closed = (reason) => {
      done();
      reject(new Error(`the connection closed before it joined /stream: ${reason}`));
    };
    socket.on('connect', joined);
    socket.on('connect_error', refused);
    socket.on('disconnect', closed);
  });
}

// A client of `user` ({ token }) that records every event. Options go to socket.io-client; unless
// `presence` is false it waits for the connection's own presence announcement, which comes last
// in the connect handler, and forgets it.
export async function connect(server, user, { presence = true, ...options } = {}) {
  const socket = open(server, user.token, options);
  const client = stream(socket);
  await connected(socket);
  if (presence) {
    await client.wait('presence:self');
    client.clear();
  }
  return client;
}

// Clients of several users ({ key: user }), connected one after another: those of `keys`, by
// default all of them.
export async function connectAll(server, users, keys = Object.keys(users)) {
  const clients = {};
  for (const k of keys) clients[k] = await connect(server, users[k]);
  return clients;
}

// Closes every client, then fails with the first fault one of them recorded, so that a fault leaves
// no socket open (nor the clean-up after it undone).
export function closeAll(...clients) {
  let fault;
  for (const c of clients) {
    try {
      c.close();
    } catch (e) {
      fault ??= e;
    }
  }
  if (fault) throw fault;
}

// Every event a socket receives is checked against docs/api/events.yaml (lib/api-docs.mjs); the
// first that breaks it fails the test at its next look at the socket's events (or at its close).
function eventChecks(socket) {
  const faults = [];
  socket.onAny((name, ...args) => {
    const f = eventFault(name, args);
    if (f) faults.push(f);
  });
  return () => {
    if (faults.length) assert.fail(`event reference: ${faults[0]}`);
  };
}

// The acknowledgement of `event`, checked against the reference.
async function acknowledged(socket, event, args) {
  const answer = await socket.timeout(30000).emitWithAck(event, ...args);
  const f = replyFault(event, answer);
  if (f) assert.fail(`event reference: ${f}`);
  return answer;
}

// The recorder of a socket: events as [name, payload] (the arguments when there are several).
export function stream(socket) {
  const events = [];
  const held = eventChecks(socket);
  socket.onAny((name, ...args) => events.push([name, args.length === 1 ? args[0] : args]));
  return {
    socket,
    events,
    // The payloads of an event once `count` of them have arrived (fails after 30 s).
    async wait(name, count = 1) {
      held();
      const deadline = Date.now() + 30000;
      while (events.filter(([n]) => n === name).length < count) {
        if (Date.now() > deadline) assert.fail(`no ${count} x ${name} after 30 s; got ${events.map(([n]) => n).join(', ') || 'nothing'}`);
        await sleep(10);
      }
      held();
      return events.filter(([n]) => n === name).map(([, p]) => p);
    },
    of(name) {
      held();
      return events.filter(([n]) => n === name).map(([, p]) => p);
    },
    names() {
      held();
      return events.map(([n]) => n);
    },
    clear() {
      events.length = 0;
    },
    ack(event, ...args) {
      held();
      return acknowledged(socket, event, args);
    },
    close() {
      socket.close();
      held();
    },
  };
}

// Lets events that would be sent settle, so that their absence means something. The round trip of
// an acknowledged event on each client comes after everything the server queued for it before;
// a client that is no longer connected has nothing more coming and is not asked.
export async function settle(...clients) {
  await sleep(50);
  await Promise.all(clients.filter((c) => c.socket.connected).map((c) => c.ack('presence:snapshot', {}).catch(() => {})));
}

// A connected client that keeps every event as { event, payload, text } (text: the payload's JSON);
// `next` waits for the first unseen event of that name and moves past it. `label` names the
// client in a time-out. `ack` is that of `stream`, so `settle` takes these clients too. With
// `joined`, it returns once its own presence:self has come too (kept among the events, unseen):
// the server sends the connect packet before its connect handler has made the socket one of the
// online members, and a change made before then is not told to it.
export async function follow(server, token, label, { joined = false } = {}) {
  const socket = open(server, token);
  const held = eventChecks(socket);
  const seen = [];
  const waiters = new Set();
  socket.onAny((event, payload) => {
    seen.push({ event, payload, text: JSON.stringify(payload) });
    for (const wake of [...waiters]) wake();
  });
  await connected(socket);
  // Resolves with the first event named `event` from the index `from()` on, once it has come (and
  // has been passed to `take`, at once); fails after `timeout`.
  const first = (event, from, timeout, take = () => {}) => new Promise((resolve, reject) => {
    const check = () => {
      const start = from();
      const i = seen.findIndex((e, k) => k >= start && e.event === event);
      if (i < 0) return;
      waiters.delete(check);
      clearTimeout(timer);
      take(i);
      resolve(seen[i]);
    };
    const timer = setTimeout(() => {
      waiters.delete(check);
      reject(new Error(`no ${event} for ${label}`));
    }, timeout);
    waiters.add(check);
    check();
  });
  if (joined) await first('presence:self', () => 0, CONNECT_TIMEOUT);
  let cursor = 0;
  return {
    socket,
    seen,
    next(event, timeout = 30000) {
      held();
      return first(event, () => cursor, timeout, (i) => (cursor = i + 1));
    },
    count: (event) => {
      held();
      return seen.filter((e) => e.event === event).length;
    },
    ack(event, ...args) {
      held();
      return acknowledged(socket, event, args);
    },
    close() {
      socket.close();
      held();
    },
  };
}
