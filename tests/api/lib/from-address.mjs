// Requests sent from a chosen loopback source address (the whole of 127.0.0.0/8 is the loopback
// interface), so that one test can act as several clients the server tells apart by address.
import http from 'node:http';

const agents = new Map();
function agentFor(localAddress) {
  let agent = agents.get(localAddress);
  if (!agent) {
    agent = new http.Agent({ keepAlive: true, localAddress });
    agents.set(localAddress, agent);
  }
  return agent;
}

// POSTs `body` (an object, sent as JSON) from `localAddress`; resolves to { status, text, json }.
export function postFrom(server, localAddress, path, body) {
  const data = Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port: server.port,
        path,
        method: 'POST',
        agent: agentFor(localAddress),
        localAddress,
        headers: { 'content-type': 'application/json', 'content-length': data.length },
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          let json;
          try {
            json = text ? JSON.parse(text) : undefined;
          } catch {}
          resolve({ status: res.statusCode, text, json });
        });
        res.on('error', reject);
      },
    );
    req.on('error', reject);
    req.end(data);
  });
}

// Closes the kept-alive connections of every address used.
export function closeAgents() {
  for (const agent of agents.values()) agent.destroy();
  agents.clear();
}
