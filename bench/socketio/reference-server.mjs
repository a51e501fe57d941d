// The reference for the benchmark: the npm `socket.io` server doing what socketio-testhost does
// for the benchmark's commands. Prints "listening <port>" like the test host.
//   node reference-server.mjs [port]
import http from 'node:http';
import { referenceServer } from '../lib/reference.mjs';

const server = http.createServer();
const io = referenceServer(server);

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
