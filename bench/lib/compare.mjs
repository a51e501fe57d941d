// Prints the side-by-side lines of two load results (JSON texts of load.mjs): ours, then the
// reference's; with a third, the connect lines of ours beside that one as well (the reference
// sending the presence packets that our connects send). Every client of the loads reads all it
// is sent, so a delivery short of the expected count is a loss: the comparison then ends with
// exit status 1.
//   node compare.mjs OURS REFERENCE [REFERENCE-WITH-PRESENCE]
const [a, b, c] = process.argv.slice(2).map((s) => JSON.parse(s));
const f = (x) => x.toFixed(2);
console.log(`connect seconds (${a.clients} vs ${b.clients} clients): ${a.connect_seconds} vs ${b.connect_seconds} (x${f(a.connect_seconds / b.connect_seconds)})`);
if (c) console.log(`connect seconds beside the reference with presence: ${a.connect_seconds} vs ${c.connect_seconds} (x${f(a.connect_seconds / c.connect_seconds)})`);
if (a.connect_server_cpu_seconds !== undefined) {
  const line = (r) => `${r.connect_server_cpu_seconds} s server, ${r.connect_client_cpu_seconds} s clients, ${r.connect_presence_updates} presence:update`;
  console.log(`connect phase: ${line(a)} vs ${line(b)}${c ? ` vs ${line(c)}` : ''}`);
}
console.log(`messages/s: ${a.messages_per_second} vs ${b.messages_per_second} (x${f(a.messages_per_second / b.messages_per_second)})`);
console.log(`p99 delivery latency ms: ${a.latency_ms_p99} vs ${b.latency_ms_p99}`);
if (a.bytes_per_connection_from_zero === undefined) {
  console.log(`memory per idle connection: ${a.bytes_per_connection} B vs ${b.bytes_per_connection} B (x${f(a.bytes_per_connection / b.bytes_per_connection)})`);
} else {
  console.log(`memory per idle connection (half to all): ${a.bytes_per_connection} B vs ${b.bytes_per_connection} B (x${f(a.bytes_per_connection / b.bytes_per_connection)})`);
  console.log(`memory per idle connection (none to all): ${a.bytes_per_connection_from_zero} B vs ${b.bytes_per_connection_from_zero} B (x${f(a.bytes_per_connection_from_zero / b.bytes_per_connection_from_zero)})`);
}
const cycles = (r) => (r.cycles ?? []).map((c) => `${Math.round(c.rss_kib_disconnected / 1024)}/${Math.round(c.rss_kib_connected / 1024)}`).join(' ');
if (a.cycles || b.cycles) {
  console.log(`resident MiB idle before: ${Math.round(a.rss_kib_before / 1024)} vs ${Math.round(b.rss_kib_before / 1024)}; ` +
    `per cycle, all disconnected/all connected: ${cycles(a)} vs ${cycles(b)}`);
}
console.log(`delivered/expected: ${a.received}/${a.expected} vs ${b.received}/${b.expected}`);
if (c) console.log(`delivered/expected, reference with presence: ${c.received}/${c.expected}`);
const lost = [[a, 'ours'], [b, 'the reference'], [c, 'the reference with presence']].filter(([r]) => r && r.received < r.expected);
for (const [r, name] of lost) console.log(`FAILED: ${name} lost ${r.expected - r.received} of ${r.expected} events`);
process.exit(lost.length ? 1 : 0);
