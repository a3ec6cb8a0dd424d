// The player holds the pitch: with `limit: 1` a 1000 Hz tone from the program comes out of the
// player within 5 cents from its first half second to its last, and a 500 ms task on the page's main
// thread leaves no gap in it. A 10 kHz tone at 48000 Hz into a 16000 Hz context is filtered out (below
// -40 dBFS) while a 1 kHz tone passes at its level. The player's output is recorded sample by sample
// by a worklet behind its analyser. `firefox` as the second argument runs it in Firefox.
// Usage: node pitch_test.mjs <program> [firefox]

import { check, runTest, sleep, waitFor } from './rig.mjs';

const firefox = process.argv.includes('firefox');

// Starts a player on a new context of `rate` with `options`, and a recorder behind it.
const start = (page, rate, options) => page.evaluate(async ([rate, options]) => {
  window.play?.stop();
  const context = new AudioContext({ sampleRate: rate });
  await context.resume();
  const source = `registerProcessor('recorder', class extends AudioWorkletProcessor {
    process([[x]]) { if (x) this.port.postMessage(x.slice()); return true; } });`;
  await context.audioWorklet.addModule(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
  const recorder = new AudioWorkletNode(context, 'recorder');
  window.blocks = [];
  recorder.port.onmessage = ({ data }) => blocks.push(data);
  window.play = await zm.player(context, zm.connect({ sampleRate: 48000 }), options);
  play.analyser.connect(recorder);
  recorder.connect(context.destination);  // silent: the player plays to nothing
  window.output = () => {
    const samples = new Float32Array(blocks.reduce((n, b) => n + b.length, 0));
    blocks.reduce((at, b) => (samples.set(b, at), at + b.length), 0);
    return samples;
  };
}, [rate, options]);

await runTest(async (rig) => {
  const page = await rig.page();
  await start(page, 48000, { limit: 1 });
  await waitFor(() => page.evaluate(() => play.stats.buffered > 0.9), 10000, 'the player to fill its second');
  const tone = rig.playTone(12);
  await sleep(7000);
  await page.evaluate(() => { const until = performance.now() + 500; while (performance.now() < until); });
  await tone;
  await sleep(1500);  // the cushion's second plays out
  const held = await page.evaluate(() => {
    const samples = output(), rate = 48000;
    const loud = samples.findIndex((s) => Math.abs(s) > 0.3);
    let end = samples.length - 1;
    while (end > 0 && Math.abs(samples[end]) < 0.3) end--;
    // Pitch over each half second from rising zero crossings (interpolated), and the longest quiet run.
    const windows = [];
    for (let from = loud + rate / 2; from + rate / 2 < end - rate / 2; from += rate / 2) {
      let first = -1, last = -1, count = 0;
      for (let i = from + 1; i < from + rate / 2; i++) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
          const at = i - samples[i] / (samples[i] - samples[i - 1]);
          if (first < 0) first = at;
          last = at;
          count++;
        }
      }
      windows.push(1200 * Math.log2((((count - 1) * rate) / (last - first)) / 1000));
    }
    let quiet = 0, longest = 0;
    for (let i = loud; i <= end; i++) {
      quiet = Math.abs(samples[i]) < 0.05 ? quiet + 1 : 0;
      longest = Math.max(longest, quiet);
    }
    return { windows, gapMs: (longest / rate) * 1000, seconds: (end - loud) / rate, stats: { ...play.stats } };
  });
  const worst = Math.max(...held.windows.map(Math.abs));
  console.log(`limit 1: ${held.seconds.toFixed(2)} s of tone, worst ${worst.toFixed(2)} cents over ` +
    `${held.windows.length} half seconds, longest quiet ${held.gapMs.toFixed(2)} ms, ${JSON.stringify(held.stats)}`);
  check(held.seconds > 11 && held.windows.length >= 18, `the tone came out for ${held.seconds} s`);
  check(worst < 5, `the pitch strayed ${worst.toFixed(2)} cents: ${held.windows.map((c) => c.toFixed(1))}`);
  check(held.gapMs < 1 && held.stats.underruns === 0, `a gap after a 500 ms task: ${held.gapMs} ms, ${held.stats.underruns} underruns`);

  for (const [hz, most, least] of [[1000, -8, -10], [10000, -40, -Infinity]]) {
    await start(page, 16000, {});
    await waitFor(() => page.evaluate(() => play.stats.buffered > 0), 10000, 'the 16000 Hz player to fill');
    await rig.playTone(2, hz);
    await sleep(500);
    const dbfs = await page.evaluate(() => {
      const samples = output();
      // The loudest 100 ms, so the silence around the tone does not count.
      let loudest = 0;
      for (let at = 0; at + 1600 <= samples.length; at += 800) {
        let sum = 0;
        for (let i = at; i < at + 1600; i++) sum += samples[i] * samples[i];
        loudest = Math.max(loudest, sum / 1600);
      }
      return 10 * Math.log10(loudest);
    });
    console.log(`${hz} Hz at 48000 Hz into a 16000 Hz context: ${dbfs.toFixed(1)} dBFS`);
    check(dbfs < most && dbfs > least, `${hz} Hz into a 16000 Hz context came out at ${dbfs.toFixed(1)} dBFS`);
  }
}, { firefox });
