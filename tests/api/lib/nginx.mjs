// nginx on ports that nobody else can take first. nginx refuses port 0, so each of its listeners
// is a socket this process binds (port 0, the system's choice) and hands on as an inherited socket
// (the NGINX variable, as nginx's binary upgrade passes them): nginx takes it for the `listen` of
// the same address instead of binding one. (nginx 1.22 without its master process crashes on
// inherited sockets: the configuration must keep the master.)
import net from 'node:net';
import { spawn } from 'node:child_process';

// `count` listening sockets on 127.0.0.1, each on a port of its own; their ports are
// `held[i].address().port`.
export async function holdPorts(count) {
  const held = [];
  for (let i = 0; i < count; i++) {
    const server = net.createServer();
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(0, '127.0.0.1', resolve);
    });
    held.push(server);
  }
  return held;
}

// Starts nginx with `args`, the `held` sockets as its inherited listeners (descriptors 3, 4, …),
// in a process group of its own; this process lets go of them then. `stdio`: the first three, as
// spawn takes them. Returns the child and stop(), which ends nginx's master and workers at once
// and waits for the master's end.
export function spawnNginx(args, held, { stdio = ['ignore', 'pipe', 'pipe'], env = process.env } = {}) {
  const fds = held.map((s) => s._handle.fd);
  const child = spawn('nginx', args, {
    env: { ...env, NGINX: fds.map((_, i) => `${3 + i};`).join('') },
    stdio: [...stdio, ...fds],
    detached: true,
  });
  for (const s of held) s.close();
  const exited = new Promise((resolve) => {
    child.once('exit', resolve);
    child.once('error', resolve);
  });
  return {
    child,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {}
      }
      await exited;
    },
  };
}
