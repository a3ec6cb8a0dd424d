// The README's module example, as a page with an import map for 'zelvo-murek': it plays the stream
// after a click and reports why it ended once the program stops.
// Usage: node readme_test.mjs <program> <README.md>

import fs from 'node:fs';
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

  const page = await rig.page('http://localhost:3010', '/readme.html');
  const logged = [];
  page.on('console', (message) => logged.push(message.text()));
  await page.click('#listen');
  await waitFor(() => rig.log().includes('Audio capture started'), 10000, 'the example to start a stream');
  await rig.stopProgram();
  const line = await waitFor(() => logged.find((l) => l.startsWith('Zelvo Murek')), 5000, 'the end reason');
  check(/^Zelvo Murek \S+: not-running$/.test(line), `the example logged ${line}`);
});
