// Prints the side-by-side lines of two load results (JSON texts of load.mjs): ours, then the
// reference's. Every client of the loads reads all it is sent, so a delivery short of the
// expected count is a loss: the comparison then ends with exit status 1.
//   node compare.mjs OURS REFERENCE
const [a, b] = process.argv.slice(2).map((s) => JSON.parse(s));
const f = (x) => x.toFixed(2);
console.log(`connect seconds (${a.clients} vs ${b.clients} clients): ${a.connect_seconds} vs ${b.connect_seconds} (x${f(a.connect_seconds / b.connect_seconds)})`);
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
const lost = [[a, 'ours'], [b, 'the reference']].filter(([r]) => r.received < r.expected);
for (const [r, name] of lost) console.log(`FAILED: ${name} lost ${r.expected - r.received} of ${r.expected} events`);
process.exit(lost.length ? 1 : 0);
