// The worker of pg-sync.mjs: PostgreSQL's simple query protocol over one connection per URL,
// each answer written as psql -At writes it.
import { workerData, parentPort } from 'node:worker_threads';
import net from 'node:net';

const { port, signal } = workerData;
const NEEDS_PSQL = 'needs psql';

class Failure extends Error {
  constructor(message, code) {
    super(message);
    this.code = code;
  }
}

// psql's text of an ErrorResponse: "ERROR:  message", then its detail and hint lines.
function errorText(body) {
  const fields = {};
  for (let at = 0; at < body.length && body[at] !== 0; ) {
    const end = body.indexOf(0, at + 1);
    fields[String.fromCharCode(body[at])] = body.toString('utf8', at + 1, end);
    at = end + 1;
  }
  let text = `${fields.S ?? 'ERROR'}:  ${fields.M ?? ''}`;
  if (fields.D) text += `\nDETAIL:  ${fields.D}`;
  if (fields.H) text += `\nHINT:  ${fields.H}`;
  return text;
}

class Connection {
  constructor(url) {
    const u = new URL(url);
    this.user = decodeURIComponent(u.username) || process.env.PGUSER || process.env.USER || 'postgres';
    this.database = decodeURIComponent(u.pathname.replace(/^\//, '')) || this.user;
    this.port = Number(u.port || u.searchParams.get('port') || 5432);
    const host = u.searchParams.get('host') || decodeURIComponent(u.hostname) || '/var/run/postgresql';
    this.target = host.startsWith('/') ? { path: `${host}/.s.PGSQL.${this.port}` } : { host, port: this.port };
    this.buffer = Buffer.alloc(0);
    this.waiting = null;
    this.closed = false;
  }

  open() {
    return new Promise((resolve, reject) => {
      this.socket = net.connect(this.target);
      this.socket.setNoDelay(true);
      this.socket.once('connect', resolve);
      this.socket.once('error', reject);
      this.socket.on('data', (d) => {
        this.buffer = this.buffer.length ? Buffer.concat([this.buffer, d]) : d;
        this.wake();
      });
      this.socket.on('close', () => {
        this.closed = true;
        this.wake();
      });
      this.socket.on('error', () => {});
    }).then(() => this.startup());
  }

  wake() {
    const w = this.waiting;
    this.waiting = null;
    if (w) w();
  }

  // The next message from the server: { type, body }; null once the connection closed.
  async message() {
    for (;;) {
      if (this.buffer.length >= 5) {
        const length = this.buffer.readInt32BE(1);
        if (this.buffer.length >= length + 1) {
          const type = String.fromCharCode(this.buffer[0]);
          const body = this.buffer.subarray(5, length + 1);
          this.buffer = this.buffer.subarray(length + 1);
          return { type, body };
        }
      }
      if (this.closed) return null;
      await new Promise((r) => (this.waiting = r));
    }
  }

  async startup() {
    const params = Buffer.from(`user\0${this.user}\0database\0${this.database}\0client_encoding\0UTF8\0application_name\0psql\0\0`);
    const head = Buffer.alloc(8);
    head.writeInt32BE(8 + params.length, 0);
    head.writeInt32BE(196608, 4); // protocol 3.0
    this.socket.write(Buffer.concat([head, params]));
    let error;
    for (;;) {
      const m = await this.message();
      if (!m) throw new Failure(error ?? 'the server closed the connection while starting', error ? 'query' : undefined);
      if (m.type === 'R' && m.body.readInt32BE(0) !== 0) {
        this.socket.destroy();
        throw new Failure('the server asks for a password', NEEDS_PSQL);
      }
      if (m.type === 'E') error = errorText(m.body);
      if (m.type === 'Z') return;
    }
  }

  // psql -At's output of `sql` (one Query message: several statements run in one transaction);
  // throws a Failure with the output so far after an error; one coded "lost" when the connection
  // ended before any answer.
  async query(sql) {
    const text = Buffer.from(sql + '\0');
    const head = Buffer.alloc(5);
    head.write('Q', 0, 'latin1');
    head.writeInt32BE(4 + text.length, 1);
    this.socket.write(Buffer.concat([head, text]));
    let output = '';
    let columns = -1; // the statement's column count once its row description came
    let error;
    let answered = false;
    for (;;) {
      const m = await this.message();
      if (!m) {
        const failure = new Failure(error ?? 'server closed the connection unexpectedly', answered ? 'query' : 'lost');
        failure.output = output;
        throw failure;
      }
      answered = true;
      switch (m.type) {
        case 'T':
          columns = m.body.readInt16BE(0);
          break;
        case 'D': {
          const n = m.body.readInt16BE(0);
          const fields = [];
          for (let i = 0, at = 2; i < n; i++) {
            const length = m.body.readInt32BE(at);
            at += 4;
            if (length < 0) {
              fields.push('');
            } else {
              fields.push(m.body.toString('utf8', at, at + length));
              at += length;
            }
          }
          if (n > 0) output += fields.join('|') + '\n';
          break;
        }
        case 'C': {
          const tag = m.body.toString('utf8', 0, m.body.length - 1);
          // psql prints the status of commands, and after rows only that of INSERT, UPDATE and
          // DELETE (with RETURNING).
          if (columns < 0 || /^(INSERT|UPDATE|DELETE)\b/.test(tag)) output += tag + '\n';
          columns = -1;
          break;
        }
        case 'E':
          error = errorText(m.body);
          break;
        case 'G':
        case 'H':
          this.socket.destroy();
          throw new Failure('COPY is not supported here', 'query');
        case 'Z':
          if (error !== undefined) {
            const failure = new Failure(error, 'query');
            failure.output = output;
            throw failure;
          }
          return output;
        default: // notices, parameter changes, notifications, empty queries
      }
    }
  }
}

const connections = new Map();

async function connection(url) {
  let c = connections.get(url);
  if (!c || c.closed) {
    c = new Connection(url);
    connections.set(url, c);
    try {
      await c.open();
    } catch (e) {
      connections.delete(url);
      throw e instanceof Failure ? e : new Failure(`could not connect to ${url}: ${e.message}`, 'connect');
    }
  }
  return c;
}

async function run(url, sql) {
  const c = await connection(url);
  try {
    return await c.query(sql);
  } catch (e) {
    // A connection the server ended while it sat idle (a forced drop of its database, say) is
    // found out only by the next query: that one goes again on a new connection.
    if (e.code !== 'lost') throw e;
    return (await connection(url)).query(sql);
  }
}

parentPort.on('message', async ({ url, sql }) => {
  let reply;
  try {
    reply = { output: await run(url, sql) };
  } catch (e) {
    reply = { error: e.message, output: e.output ?? '', code: e.code };
  }
  port.postMessage(reply);
  Atomics.store(signal, 0, 1);
  Atomics.notify(signal, 0);
});
