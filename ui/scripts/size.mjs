// Prints the gzip-compressed size of the built page's scripts and style sheets.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';

const root = process.argv[2] || process.env.LUMENARY_PAGE_DIR || 'dist';
const GOAL = 150 * 1024;

function* files(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* files(path);
    else if (/\.(js|mjs|css)$/.test(name)) yield path;
  }
}

let raw = 0;
let gz = 0;
for (const path of files(root)) {
  const body = readFileSync(path);
  raw += body.length;
  gz += gzipSync(body, { level: 9 }).length;
}
const kb = (n) => (n / 1024).toFixed(1);
console.log(`page size: JS+CSS ${kb(raw)} KiB raw, ${kb(gz)} KiB gzip (goal ${kb(GOAL)} KiB)`);
if (gz === 0) {
  console.error('no built scripts or style sheets found in ' + root);
  process.exit(1);
}
