// The reference of the growth bench (growth.mjs): the npm `socket.io` server with our socket.io
// settings, answering every HTTP POST by emitting one event to every connected "/stream" socket
// through its user room, as the server under test reaches each viewer, and only then answering
// 201. The POST body gives the event's name and the length of its packet text
// ({"event":"message:created","bytes":N}), so that each socket gets one frame of our event's size.
// Sockets join "user:<sub>" of the token they connect with (the token is only decoded, not
// checked). Prints "listening <port>".
//   node reference-growth.mjs
import http from 'node:http';
import { referenceServer, tokenSub } from '../lib/reference.mjs';

const server = http.createServer((req, res) => {
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    if (req.method !== 'POST') {
      res.writeHead(200).end('{}');
      return;
    }
    const { event, bytes } = JSON.parse(body);
    stream.to([...rooms]).emit(event, { content: 'x'.repeat(Math.max(0, bytes - packetBytes(event, ''))) });
    res.writeHead(201, { 'content-type': 'application/json' }).end('{}');
  });
});

// The length of the socket.io packet text of that event with that content.
const packetBytes = (event, content) => Buffer.byteLength(`42/stream,${JSON.stringify([event, { content }])}`);

const io = referenceServer(server);
const stream = io.of('/stream');
const rooms = new Set();
stream.on('connection', (socket) => {
  const sub = tokenSub(socket.handshake.auth?.token);
  if (!sub) return socket.disconnect(true);
  const room = `user:${sub}`;
  socket.join(room);
  rooms.add(room);
  socket.on('disconnect', () => {
    if (!stream.adapter.rooms.has(room)) rooms.delete(room);
  });
});

server.listen(0, '127.0.0.1', () => console.log(`listening ${server.address().port}`));
