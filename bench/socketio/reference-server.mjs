// The reference for the benchmark: the npm `socket.io` server doing what socketio-testhost does
// for the benchmark's commands. Prints "listening <port>" like the test host.
//   node reference-server.mjs [port]
import { createRequire } from 'node:module';
import http from 'node:http';

const require = createRequire(new URL('../../tests/api/package.json', import.meta.url));
const { Server } = require('socket.io');

const server = http.createServer();
const io = new Server(server, {
  path: '/socket.io',
  transports: ['polling', 'websocket'],
  pingInterval: 25000,
  pingTimeout: 20000,
  connectTimeout: 45000,
  maxHttpBufferSize: 100000,
  serveClient: false,
});

io.on('connection', (socket) => {
  socket.emit('auth', socket.handshake.auth ?? {});
  socket.on('test:join', (room, ack) => {
    socket.join(room);
    if (typeof ack === 'function') ack(true);
  });
  socket.on('test:broadcast', (room, event, ...rest) => {
    const ack = typeof rest.at(-1) === 'function' ? rest.pop() : null;
    io.to(room).emit(event, ...rest);
    if (ack) ack(io.sockets.adapter.rooms.get(room)?.size ?? 0);
  });
});

server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  console.log(`listening ${server.address().port}`);
});
