// Prints the side-by-side lines of two load results (JSON texts of load.mjs): ours, then the
// reference's.
//   node compare.mjs OURS REFERENCE
const [a, b] = process.argv.slice(2).map((s) => JSON.parse(s));
const f = (x) => x.toFixed(2);
console.log(`messages/s: ${a.messages_per_second} vs ${b.messages_per_second} (x${f(a.messages_per_second / b.messages_per_second)})`);
console.log(`p99 delivery latency ms: ${a.latency_ms_p99} vs ${b.latency_ms_p99}`);
if (a.bytes_per_connection_from_zero === undefined) {
  console.log(`memory per idle connection: ${a.bytes_per_connection} B vs ${b.bytes_per_connection} B (x${f(a.bytes_per_connection / b.bytes_per_connection)})`);
} else {
  console.log(`memory per idle connection (half to all): ${a.bytes_per_connection} B vs ${b.bytes_per_connection} B (x${f(a.bytes_per_connection / b.bytes_per_connection)})`);
  console.log(`memory per idle connection (none to all): ${a.bytes_per_connection_from_zero} B vs ${b.bytes_per_connection_from_zero} B (x${f(a.bytes_per_connection_from_zero / b.bytes_per_connection_from_zero)})`);
}
console.log(`delivered: ${a.received}/${a.expected} vs ${b.received}/${b.expected}`);
