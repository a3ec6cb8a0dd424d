// The demo page: shows the program's version, connects, and its meter rises while a tone plays;
// the figures it shows match the stream; a program picked plays alone until it ends. Its accessibility tree has the two status lines as the only
// live regions, a labelled meter and a spectrum with a text alternative; opened from 127.0.0.1 it says
// which address to open instead. Saves a screenshot taken during the tone.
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
  const tree = await page.locator('main').ariaSnapshot();
  const liveRegions = await page.evaluate(() =>
    [...document.querySelectorAll('[aria-live], [role=status], [role=log], [role=alert], output')].map((e) => e.id));
  const listen = await page.isChecked('#listen');
  await tone;
  for (const expected of [/- status: Zelvo Murek \S+ is running\./, /- status: Streaming\./,
    /- combobox "Sound of"/, /- meter "Level \(RMS\)"/, /img "Spectrum: strongest near (9[89]\d|10[01]\d) Hz/, /- checkbox "Listen"/])
    check(expected.test(tree), `the accessibility tree has no ${expected}:\n${tree}`);
  check(liveRegions.join() === 'program,state', `live regions: ${liveRegions}`);
  check(!listen, 'the listen switch is on by default');

  // One program's sound: the picker offers the player once it plays, the page says whose sound it
  // plays, and the stream ends with the player.
  await page.click('#toggle');
  await waitFor(async () => (await page.textContent('#state')) === 'Not connected.', 5000, 'the page to disconnect');
  const options = () => page.locator('#source option').evaluateAll((all) => all.map((o) => [o.value, o.textContent]));
  const before = (await options()).map(([id]) => id);
  check(before[0] === '' && (await options())[0][1] === "This computer's sound", `the picker: ${before}`);
  const player = rig.playTone(5, 440);
  let added;
  await waitFor(async () => (added = (await options()).find(([id]) => !before.includes(id))), 10000,
    'the player in the picker');
  await page.selectOption('#source', added[0]);
  await page.click('#toggle');
  await waitFor(async () => /strongest near 4[34]\d Hz/.test(await page.getAttribute('#spectrum', 'aria-label')),
    10000, "the player's 440 Hz on the page");
  const whose = await page.textContent('#whose');
  check(whose === `Playing the sound of ${added[1]} alone.`, `whose sound: ${whose}`);
  check(await page.isDisabled('#source'), 'the picker can change while streaming');
  await player;
  await waitFor(async () => (await page.textContent('#state')) === 'The program has ended.', 5000,
    "the stream's end with the player");
  check(await page.isHidden('#whose'), 'the page still names whose sound it plays');

  const stranger = await rig.page('http://127.0.0.1:3010', '/demo/');
  await waitFor(async () => (await stranger.textContent('#program')).includes('open http://localhost:3010/demo/'),
    5000, 'the demo on 127.0.0.1 to name the allowed address');
});
