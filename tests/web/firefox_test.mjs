// The module's main cases in Firefox: probe() (Firefox 153 knows the 'loopback-network' permission;
// a page from localhost is never asked), a tone through connect(), the player's analyser, and the end
// reasons brought about for real; and the cases both browsers share (strict policies, an app bundled
// for production, player() failures that leave nothing open, one reader, an ignored rejection, a
// service with no room left, the player's pitch and filter).
// Usage: node firefox_test.mjs <program>

import {
  bundledApps, busyService, lowPassed, oneReader, pitchHeld, playerFailures, servePages, strictPolicies, toneThroughConnect,
} from './cases.mjs';
import { check, runTest, waitFor } from './rig.mjs';

await runTest(async (rig) => {
  servePages(rig);
  const version = await (await fetch('http://127.0.0.1:8505/version')).text();
  const page = await rig.page();
  const stranger = await rig.page('http://127.0.0.1:3010');  // an origin the service refuses

  const probed = await page.evaluate(() => zm.probe());
  check(probed.running && probed.allowed && probed.version === version && probed.permission === 'granted' &&
    !probed.blocked, `probe: ${JSON.stringify(probed)}`);

  await toneThroughConnect(rig, page);

  await page.evaluate(async () => {
    const context = new AudioContext();
    await context.resume();
    window.play = await zm.player(context, zm.connect({ sampleRate: 48000 }));
  });
  await waitFor(() => page.evaluate(() => play.stats.buffered > 0), 20000, 'the player to fill');
  const playing = rig.playTone(2);
  await waitFor(() => page.evaluate(() => Math.abs(peakHz(play.analyser) - 1000) < 30), 5000, 'the tone in the analyser');
  await playing;
  await page.evaluate(() => play.stop());

  await strictPolicies(rig);
  await bundledApps(rig);
  await playerFailures(rig, page);
  await oneReader(rig, page);
  await busyService(rig, page);
  await pitchHeld(rig, page);
  await lowPassed(rig, page);

  const endOf = (p, open) => p.evaluate(`(${open})().ended`);
  for (const [name, p, open, expected] of [
    ['refused origin', stranger, () => zm.connect({ sampleRate: 48000 }), 'refused'],
    ['AbortSignal', page, () => zm.connect({ sampleRate: 44100, signal: AbortSignal.timeout(300) }), 'closed'],
  ]) {
    const reason = await endOf(p, open);
    check(reason === expected, `${name}: ended with ${reason}, expected ${expected}`);
  }

  await page.evaluate(() => { window.rec = record(zm.connect({ sampleRate: 48000 })); });
  await waitFor(() => page.evaluate(() => rec.chunks.length > 0), 20000, 'the first chunk');
  rig.stopSoundServer();
  const ended = await waitFor(() => page.evaluate(() => rec.reason), 10000, 'the stream to end');
  check(ended === 'ended', `the capture's end reported as ${ended}`);

  await rig.stopProgram();
  const notRunning = await endOf(page, () => zm.connect({ sampleRate: 48000 }));
  check(notRunning === 'not-running', `a stopped program reported as ${notRunning}`);
}, { firefox: true });
