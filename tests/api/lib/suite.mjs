// One server for all the tests of a file: started before the first and stopped after the last.
import { before, after } from 'node:test';
import { startServer } from './harness.mjs';

// The returned object takes startServer's fields once the server is up; `options` go to startServer.
export function serverPerFile(options) {
  const server = {};
  before(async () => {
    Object.assign(server, await startServer(options));
  });
  after(async () => {
    await server.stop?.();
  });
  return server;
}
