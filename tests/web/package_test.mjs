// The web package: its entry, no runtime dependencies, declarations for every export, the program's
// version, the files it ships, the worklet's text made from the worklet's current file, and its size
// minified and gzipped (the figure the README states).
// Usage: node package_test.mjs

import { buildSync } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import { WORKLET_SOURCE, workletSourceModule } from '../../web/build.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const manifest = JSON.parse(fs.readFileSync(path.join(web, 'package.json'), 'utf8'));
const entry = path.join(web, manifest.exports['.'].default);
const types = fs.readFileSync(path.join(web, manifest.exports['.'].types), 'utf8');
const source = fs.readFileSync(entry, 'utf8');
const failures = [];

if (path.basename(entry) !== 'zelvo-murek.js') failures.push(`entry is ${entry}`);
const cmake = fs.readFileSync(path.join(web, '../CMakeLists.txt'), 'utf8');
const programVersion = cmake.match(/^project\(\w+ VERSION (\S+)/m)?.[1];
if (manifest.version !== programVersion)
  failures.push(`the package is version ${manifest.version}, the program ${programVersion}`);
for (const field of ['license', 'repository', 'description'])
  if (!manifest[field]) failures.push(`package.json has no ${field}`);
for (const file of manifest.files)
  if (!fs.existsSync(path.join(web, file))) failures.push(`package.json lists ${file}, which is missing`);
for (const file of ['README.md', 'zelvo-murek.js', 'zelvo-murek-worklet.js', 'zelvo-murek-worklet-source.js', 'zelvo-murek.d.ts'])
  if (!manifest.files.includes(file)) failures.push(`the package does not ship ${file}`);
for (const field of ['dependencies', 'peerDependencies', 'optionalDependencies', 'bundleDependencies'])
  if (manifest[field] && Object.keys(manifest[field]).length) failures.push(`package.json has ${field}`);
// The one import allowed is the worklet's text, which ships beside the module.
const imports = [...source.matchAll(/^\s*import\b.*?from\s*'([^']*)'|\bimport\s*\(|\brequire\s*\(/gm)];
if (imports.some((m) => m[1] !== './zelvo-murek-worklet-source.js')) failures.push('the module imports something');
if (fs.readFileSync(WORKLET_SOURCE, 'utf8') !== workletSourceModule())
  failures.push(`${path.basename(WORKLET_SOURCE)} is not made from the current worklet: run npm run build in web/`);

const exported = Object.keys(await import(entry)).sort();
const declared = [...new Set([...types.matchAll(/^export (?:function|const) (\w+)/gm)].map((m) => m[1]))].sort();
if (exported.join() !== declared.join()) failures.push(`exports ${exported} but declares ${declared}`);

const minified = buildSync({ entryPoints: [entry], bundle: true, minify: true, format: 'esm', write: false })
  .outputFiles[0].contents;
const gzipped = zlib.gzipSync(minified, { level: 9 }).length;
console.log(`${path.basename(entry)}: ${source.length} bytes, ${minified.length} minified, ${gzipped} minified and gzipped`);
if (gzipped > 6144) failures.push(`the module is ${gzipped} bytes minified and gzipped, more than 6 kB`);
const worklet = fs.readFileSync(path.join(web, 'zelvo-murek-worklet.js'), 'utf8');
if (/^\s*import\b|\bimport\s*\(/m.test(worklet)) failures.push('the worklet imports something');

for (const failure of failures) console.error(failure);
process.exit(failures.length ? 1 : 0);
