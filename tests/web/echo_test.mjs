// The player with its defaults feeds nothing back. The browser here plays into the same sound server
// the program captures (not muted), so a player that plays to the speakers captures itself and carries
// a 1 s tone on long after it ended: the second case shows the rig hears that echo, the first that the
// defaults have none (3 s after the tone the stream is as quiet as before it).
// Usage: node echo_test.mjs <program>

import { check, runTest, sleep, waitFor } from './rig.mjs';

// RMS of the samples from `start` to `end` seconds after chunk number `from` of the recording.
const rmsAfter = (page, from, start, end) => page.evaluate(([from, start, end]) => {
  const samples = rec.chunks.slice(from).flatMap((chunk) => Array.from(chunk));
  return rms([samples.slice(start * 48000, end * 48000)]);
}, [from, start, end]);

await runTest(async (rig) => {
  const page = await rig.page();
  for (const [name, toSpeakers, echoes] of [['defaults', false, false], ['to the speakers', true, true]]) {
    await page.evaluate(async (toSpeakers) => {
      const context = new AudioContext();
      await context.resume();
      const options = toSpeakers ? { destination: context.destination } : {};
      window.play = await zm.player(context, zm.connect({ sampleRate: 48000 }), options);
      window.rec = record(zm.connect({ sampleRate: 48000 }));  // only listens, for the figures
    }, toSpeakers);
    await waitFor(() => page.evaluate(() => play.stats.buffered > 0 && rec.chunks.length > 0), 20000,
      'both streams to start');
    const quietFrom = await page.evaluate(() => rec.chunks.length);
    await sleep(1000);
    const before = await rmsAfter(page, quietFrom, 0, 0.9);

    await rig.playTone(1);
    const toneEnd = await page.evaluate(() => rec.chunks.length);
    await sleep(3600);
    const after = await rmsAfter(page, toneEnd, 3, 3.5);
    console.log(`${name}: RMS ${before.toFixed(1)} before the tone, ${after.toFixed(1)} 3 s after it`);
    if (echoes) check(after > 1000, `${name}: the rig hears no echo (RMS ${after}): is the browser muted?`);
    else check(after <= 3 * Math.max(before, 1), `${name}: 3 s after the tone the stream holds RMS ${after}, ${before} before`);
    await page.evaluate(async () => {
      play.stop();
      rec.stream.close();
      await play.node.context.close();
    });
  }
}, { audible: true });
