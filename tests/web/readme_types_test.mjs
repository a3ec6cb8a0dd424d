// The package README's examples compile as strict TypeScript (exactOptionalPropertyTypes included)
// against the declarations alone, as a web developer's project would check them.
// Usage: node readme_types_test.mjs

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const web = path.resolve(here, '../../web');
const readme = fs.readFileSync(path.join(web, 'README.md'), 'utf8');
const examples = [...readme.matchAll(/<script type="module">\n([\s\S]*?)<\/script>/g)].map((m) => m[1]);
if (!examples.length) {
  console.error('no module example in web/README.md');
  process.exit(1);
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-types-'));
const files = examples.map((code, i) => {
  const file = path.join(dir, `example${i}.ts`);
  fs.writeFileSync(file, `${code}\nexport {};\n`);
  return file;
});
const config = JSON.parse(fs.readFileSync(path.join(here, 'tsconfig.json'), 'utf8'));
config.compilerOptions.paths = { 'zelvo-murek': [web] };
config.files = files;
fs.writeFileSync(path.join(dir, 'tsconfig.json'), JSON.stringify(config));
const tsc = spawnSync(path.resolve(here, '../../node_modules/.bin/tsc'), ['-p', path.join(dir, 'tsconfig.json')],
  { encoding: 'utf8' });
fs.rmSync(dir, { recursive: true, force: true });
process.stdout.write(tsc.stdout + tsc.stderr);
console.log(`${files.length} README example(s): tsc ${tsc.status === 0 ? 'passed' : 'failed'}`);
process.exit(tsc.status === 0 ? 0 : 1);
