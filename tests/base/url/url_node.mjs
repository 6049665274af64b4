// Prints, for each URL on standard input, what Node's URL makes of it, in the format of
// url-probe: one JSON object per line, or {"failure":true}. With --json, each input line is a
// JSON string literal; blank lines and lines starting with "#" are skipped.
//   printf '%s\n' 'http://127.1:3847/' | node tests/base/url/url_node.mjs
import { readFileSync } from 'node:fs';

const jsonLines = process.argv.includes('--json');
const text = readFileSync(0, 'utf8');
const lines = text.split('\n');
if (lines.at(-1) === '') lines.pop();
const keys = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash', 'origin'];
const out = [];
for (const line of lines) {
  let input = line;
  if (jsonLines) {
    if (line === '' || line.startsWith('#')) continue;
    input = JSON.parse(line);
  }
  let url;
  try {
    url = new URL(input);
  } catch {
    out.push(JSON.stringify({ failure: true }));
    continue;
  }
  const row = {};
  for (const key of keys) row[key] = url[key];
  out.push(JSON.stringify(row));
}
process.stdout.write(out.map((l) => l + '\n').join(''));
