// Figures of a test's own measurements, and the processors it may pin a server to.
import { readFileSync } from 'node:fs';

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The first two processors this process may use: a test that runs a server of its own on them
// gives it as many processors (and hashing slots) as the machine that it stands for.
export function twoProcessors() {
  const list = readFileSync('/proc/self/status', 'utf8').match(/Cpus_allowed_list:\s*(\S+)/)[1];
  const cpus = list.split(',').flatMap((r) => {
    const [a, b = a] = r.split('-').map(Number);
    return Array.from({ length: b - a + 1 }, (_, i) => a + i);
  });
  return cpus.slice(0, 2);
}
