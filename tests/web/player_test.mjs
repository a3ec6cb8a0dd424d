// player(): a tone played into the sound server plays for 10 s at 48000 Hz without running dry, and
// a stream at another rate than the context's comes out of the analyser at the tone's pitch.
// Usage: node player_test.mjs <program>

import { check, runTest, sleep, waitFor } from './rig.mjs';

// The strongest bin of the player's analyser, in Hz.
const peak = () => {
  const bins = new Float32Array(play.analyser.frequencyBinCount);
  play.analyser.getFloatFrequencyData(bins);
  const top = bins.indexOf(Math.max(...bins));
  return (top * play.analyser.context.sampleRate) / play.analyser.fftSize;
};

async function start(page, contextRate, streamRate) {
  await page.evaluate(async ([contextRate, streamRate]) => {
    window.play?.stop();
    const context = new AudioContext({ sampleRate: contextRate });
    await context.resume();
    window.play = await zm.player(context, zm.connect({ sampleRate: streamRate }));
  }, [contextRate, streamRate]);
  await waitFor(() => page.evaluate(() => play.stats.buffered > 0), 20000, 'the player to fill');
}

await runTest(async (rig) => {
  const page = await rig.page();

  await start(page, 48000, 48000);
  const tone = rig.playTone(12);
  await waitFor(() => page.evaluate(`Math.abs((${peak})() - 1000) < 30`), 5000, 'the tone in the analyser');
  await sleep(10000);
  const stats = await page.evaluate(() => ({ ...play.stats }));
  check(stats.underruns === 0, `${stats.underruns} underruns`);
  check(stats.buffered > 0 && stats.buffered < 0.25, `buffered ${stats.buffered} s`);
  await tone;

  for (const [contextRate, streamRate] of [[48000, 16000], [44100, 48000]]) {
    await start(page, contextRate, streamRate);
    rig.playTone(2);
    await waitFor(() => page.evaluate(`(${peak})()`).then((hz) => (Math.abs(hz - 1000) < 30 ? hz : 0)),
      5000, `the tone in the analyser, ${streamRate} Hz into ${contextRate} Hz`);
  }
});
