// The reference of the benchmark: the npm `socket.io` server with the same settings as the
// Kovra server, a "/stream" namespace whose "subscribe" joins the organization's room, and the same
// bench-only route as realtime_bench_host. Prints "listening <port> <organization id>".
// With --presence every connect also sends what the host's connect sends when all users share a
// project: "presence:update" {"userId", "status", "activity"} to every socket of the namespace
// (the new one among them), then "presence:self" {"preference", "status"} to the new socket.
//   node reference-server.mjs <organization id> [--presence]
import http from 'node:http';
import { referenceServer, tokenSub } from '../lib/reference.mjs';

const org = process.argv[2] ?? 'bench-org';
const presence = process.argv.includes('--presence');
const wallMs = () => performance.timeOrigin + performance.now();

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (req.method === 'POST' && url.pathname === '/bench/broadcast') {
    const count = Number(url.searchParams.get('count') ?? 0);
    const room = io.of('/stream').to(`org:${org}`);
    for (let i = 0; i < count; i++) room.emit('tick', { i, t: wallMs() });
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ sent: count }));
    return;
  }
  if (!req.url.startsWith('/socket.io')) {
    res.writeHead(404);
    res.end();
  }
});

const io = referenceServer(server);

// The user of an access token: its "sub" (the host's user ids, so that the presence packets
// have the host's sizes), or the token's end when it does not decode.
const tokenUser = (token) => tokenSub(token) ?? token.slice(-16);

io.of('/stream').on('connection', (socket) => {
  // Like the Kovra server: the socket keeps its user and joins that user's room.
  const user = tokenUser(String(socket.handshake.auth?.token ?? ''));
  socket.data.user = user;
  socket.join(`user:${user}`);
  if (presence) {
    io.of('/stream').emit('presence:update', { userId: user, status: 'ONLINE', activity: null });
    socket.emit('presence:self', { preference: 'ONLINE', status: 'ONLINE' });
  }
  socket.on('subscribe', (payload, ack) => {
    const id = payload && payload.organizationId ? String(payload.organizationId) : '';
    const ok = id === org;
    if (ok) socket.join(`org:${id}`);
    if (typeof ack === 'function') ack({ ok });
  });
});

server.listen(0, '127.0.0.1', () => {
  console.log(`listening ${server.address().port} ${org}`);
});
