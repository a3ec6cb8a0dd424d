// The package's build step: zelvo-murek-worklet-source.js carries the worklet's text as a string,
// which the module loads from a blob: URL where a bundle left the worklet's file behind. A bundler
// rewrites code (it renames, adds helpers of its own) but never the inside of a string.
// Usage: node build.mjs (or npm run build), after a change to zelvo-murek-worklet.js.

import { transformSync } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WORKLET = path.join(here, 'zelvo-murek-worklet.js');
export const WORKLET_SOURCE = path.join(here, 'zelvo-murek-worklet-source.js');

// The source module's text. Minified as a whole file, so any helper the syntax needs comes along;
// ES2017 is what the oldest browsers with AudioWorklet read.
export function workletSourceModule() {
  const { code } = transformSync(fs.readFileSync(WORKLET, 'utf8'), {
    minify: true, treeShaking: true, format: 'esm', target: 'es2017',
  });
  return `// Made by build.mjs from zelvo-murek-worklet.js: edit that file, then run npm run build.\n` +
    `export const workletSource = ${JSON.stringify(code.trim())};\n`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) fs.writeFileSync(WORKLET_SOURCE, workletSourceModule());
