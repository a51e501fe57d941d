// The reference of the broadcast benchmarks: the npm `socket.io` server (from the API tests'
// packages) with the settings of our socket.io layer.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../tests/api/package.json', import.meta.url));
const { Server } = require('socket.io');

// A socket.io server on `httpServer`: /socket.io, polling and WebSocket, a 25 s heartbeat with a
// 20 s time-out, 45 s to connect and 100,000-byte payloads.
export function referenceServer(httpServer) {
  return new Server(httpServer, {
    path: '/socket.io',
    transports: ['polling', 'websocket'],
    pingInterval: 25000,
    pingTimeout: 20000,
    connectTimeout: 45000,
    maxHttpBufferSize: 100000,
    serveClient: false,
  });
}

// The "sub" of an access token's payload (decoded only, not checked); null when it has none.
export function tokenSub(token) {
  try {
    const sub = JSON.parse(Buffer.from(String(token).split('.')[1], 'base64url').toString()).sub;
    if (typeof sub === 'string') return sub;
  } catch {}
  return null;
}
