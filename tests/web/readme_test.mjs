// The READMEs' examples as pages. The main README's module example (with an import map for
// 'zelvo-murek') plays the stream after a click and reports why it ended once the program stops; the
// package README's page with its import map shows a level after a click.
// Usage: node readme_test.mjs <program> <README.md>

import fs from 'node:fs';
import path from 'node:path';
import { check, runTest, waitFor } from './rig.mjs';

await runTest(async (rig, [readme]) => {
  const text = fs.readFileSync(readme, 'utf8');
  const section = text.slice(text.indexOf('## For web developers: receiving the system sound'));
  const example = section.match(/```js\n([\s\S]*?)```/);
  check(example, 'no js example in the README section for web developers');
  rig.pages.set('/readme.html', `<!doctype html>
<script type="importmap">{"imports": {"zelvo-murek": "/zelvo-murek.js"}}</script>
<button id="listen">Listen</button>
<script type="module">${example[1]}</script>`);

  const packageReadme = fs.readFileSync(path.join(path.dirname(readme), 'web', 'README.md'), 'utf8');
  const snippet = packageReadme.match(/```html\n([\s\S]*?)```/);
  check(snippet && snippet[1].includes('"importmap"'), 'no page with an import map in web/README.md');
  rig.pages.set('/package-readme.html', snippet[1]);
  rig.servePackage();

  const mapped = await rig.page('http://localhost:3010', '/package-readme.html');
  await mapped.click('#start');
  const playing = rig.playTone(2);
  await waitFor(async () => /-?\d+\.\d dBFS/.test(await mapped.textContent('#level')), 10000,
    'a level from the package README\'s page');
  await mapped.close();
  await playing;

  const starts = () => rig.log().split('Audio capture started').length;
  const startsBefore = starts();
  const page = await rig.page('http://localhost:3010', '/readme.html');
  const logged = [];
  page.on('console', (message) => logged.push(message.text()));
  await page.click('#listen');
  await waitFor(() => starts() > startsBefore, 10000, 'the example to start a stream');
  await rig.stopProgram();
  const line = await waitFor(() => logged.find((l) => l.startsWith('Zelvo Murek')), 5000, 'the end reason');
  check(/^Zelvo Murek \S+: not-running$/.test(line), `the example logged ${line}`);
});
