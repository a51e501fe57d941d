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

// Whether requests timed while something else runs (`during`) were answered alongside it, against
// the same requests timed a moment before (`before`). The faults this catches make a request wait
// for seconds (a pool's 30 s, a check's 10 s); a busy test run adds tens of milliseconds to a
// request of a few, which a bare multiple of so small a figure would take for one.
export const alongside = (during, before) => median(during) <= 10 * Math.max(...before) + 250;
