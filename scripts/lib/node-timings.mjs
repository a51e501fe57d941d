// A reporter for Node's test runner (--test-reporter) that writes one line per test file and per
// top-level test: "file" or "test", the seconds it took, the file and the test's name, by tabs;
// and a line "failed", the file and the name, for each top-level test that failed. scripts/test
// reads it for its timings and its list of failures; the usual reporter still prints the run.
import { relative } from 'node:path';

export default async function* timings(source) {
  for await (const event of source) {
    if (event.type !== 'test:complete' && event.type !== 'test:pass' && event.type !== 'test:fail') continue;
    const { name, nesting, file, details } = event.data;
    if (nesting !== 0 || details?.duration_ms === undefined) continue;
    const where = file ? relative(process.cwd(), file) : '';
    const seconds = (details.duration_ms / 1000).toFixed(2);
    // A file's own entry comes as its completion, named by its path; its tests as passes and fails.
    if (event.type === 'test:complete' && name === file) yield `file\t${seconds}\t${where}\t\n`;
    else if (event.type !== 'test:complete') yield `test\t${seconds}\t${where}\t${name.replace(/[\t\n]/g, ' ')}\n`;
    if (event.type === 'test:fail') yield `failed\t${where}\t${name.replace(/[\t\n]/g, ' ')}\n`;
  }
}
