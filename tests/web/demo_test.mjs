// The demo page: shows the program's version, connects, and its meter rises while a tone plays;
// the figures it shows match the stream. Saves a screenshot taken during the tone.
// Usage: node demo_test.mjs <program> [... screenshot.png]

import { check, runTest, sleep, waitFor } from './rig.mjs';

await runTest(async (rig, args) => {
  const screenshot = args.find((arg) => arg.endsWith('.png'));
  const version = await (await fetch('http://127.0.0.1:8505/version')).text();
  const page = await rig.page('http://localhost:3010', '/demo/');
  await page.setViewportSize({ width: 808, height: 760 });
  await waitFor(async () => (await page.textContent('#program')).includes(version), 5000, 'the version on the page');

  await page.selectOption('#rate', '48000');
  await page.click('#toggle');
  const level = () => page.evaluate(() => Number(document.getElementById('level').dataset.dbfs));
  await waitFor(async () => Number(await page.textContent('#messages')) > 2, 20000, 'messages on the page');
  const quiet = await level();

  const tone = rig.playTone(4);
  await waitFor(async () => (await level()) > -20, 5000, 'the meter to rise');
  await sleep(1500);
  const loud = await level();
  const rate = parseFloat(await page.textContent('#datarate'));
  if (screenshot) await page.screenshot({ path: screenshot });
  check(quiet < -50, `the meter shows ${quiet} dBFS in silence`);
  check(Math.abs(loud - -9) < 1.5, `a sine at half scale shows ${loud} dBFS instead of -9`);
  check(Math.abs(rate - 96) < 10, `data rate ${rate} kB/s at 48000 Hz instead of 96`);
  await tone;
});
