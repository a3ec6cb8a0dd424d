// player(): a tone played into the sound server plays for 10 s at 48000 Hz without running dry while
// the stream keeps pace, and a stream at another rate than the context's comes out of the analyser at
// the tone's pitch. The module bundled for old browsers (es2015, a classic script) plays too; a caller
// may buy a deeper buffer; a source whose clock runs 0.8 % fast is followed by playing faster; a
// suspended context is resumed, and one that cannot be (headless Chromium never holds one back, so its
// resume() is made to hang as a browser's does before a click) and a failing worklet reject `done`
// instead of playing silence.
// Usage: node player_test.mjs <program>

import { buildSync } from 'esbuild';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, runTest, sleep, waitFor } from './rig.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');

// Starts a player on a new context; `module` names the window property holding the module. Each
// packet's arrival time and length are kept in `arrivals`.
async function start(page, contextRate, streamRate, options = {}, module = 'zm') {
  await page.evaluate(async ([contextRate, streamRate, options, module]) => {
    window.play?.stop();
    const context = new AudioContext({ sampleRate: contextRate });
    await context.resume();
    const stream = window[module].connect({ sampleRate: streamRate });
    const push = stream.push.bind(stream);
    window.arrivals = [];
    stream.push = (chunk) => { arrivals.push([performance.now(), chunk.length / streamRate]); push(chunk); };
    window.play = await window[module].player(context, stream, options);
  }, [contextRate, streamRate, options, module]);
  await waitFor(() => page.evaluate(() => play.stats.buffered > 0), 20000, 'the player to fill');
}

// The most the stream fell behind the clock between two arrivals: time passed minus audio received.
function fellBehind(arrivals) {
  let most = 0, received = 0, least = Infinity;
  for (const [time, length] of arrivals) {
    const lag = time / 1000 - received;  // the clock against the audio that came before this packet
    least = Math.min(least, lag);
    most = Math.max(most, lag - least);
    received += length;
  }
  return most;
}

const toneHeard = (page, what) =>
  waitFor(() => page.evaluate(() => Math.abs(peakHz(play.analyser) - 1000) < 30), 5000, `the tone in the analyser, ${what}`);

await runTest(async (rig) => {
  const bundle = buildSync({ entryPoints: [path.join(web, 'zelvo-murek.js')], bundle: true, minify: true,
    format: 'iife', globalName: 'zmBundled', target: 'es2015', write: false }).outputFiles[0].text;
  rig.pages.set('/bundled.js', { body: bundle, type: 'text/javascript' });
  const page = await rig.page();

  await start(page, 48000, 48000);
  const tone = rig.playTone(12);
  await toneHeard(page, '48000 Hz');
  await sleep(10000);
  const stats = await page.evaluate(() => ({ ...play.stats, arrivals }));
  // A loaded machine may hold the program or the page back for longer than the player's cushion, which
  // is a packet's length at the least; the player must not run dry while the stream keeps pace.
  const behind = fellBehind(stats.arrivals);
  check(stats.underruns === 0 || behind > 0.08,
    `${stats.underruns} underruns while the stream was never more than ${behind.toFixed(3)} s behind`);
  if (stats.underruns) console.log(`${stats.underruns} underruns after the stream fell ${behind.toFixed(3)} s behind`);
  check(stats.buffered > 0 && stats.buffered < 0.25, `buffered ${stats.buffered} s`);
  await tone;

  for (const [contextRate, streamRate] of [[48000, 16000], [44100, 48000]]) {
    await start(page, contextRate, streamRate);
    rig.playTone(2);
    await toneHeard(page, `${streamRate} Hz into ${contextRate} Hz`);
  }

  await page.addScriptTag({ url: '/bundled.js' });
  await start(page, 48000, 48000, {}, 'zmBundled');
  rig.playTone(2);
  await toneHeard(page, 'the module bundled at es2015');

  await start(page, 48000, 48000, { target: 0.5, limit: 2 });
  await waitFor(() => page.evaluate(() => play.stats.buffered > 0.4), 5000, 'a deeper buffer');
  rig.playTone(2);
  await toneHeard(page, 'with a 2 s limit');

  const drift = await page.evaluate(async () => {
    window.play.stop();
    const context = new AudioContext({ sampleRate: 48000 });
    await context.resume();
    const speed = 1.008, size = 4800;
    async function* fastClock() {
      const start = performance.now();
      for (let i = 0; i < 150; i++) {
        await new Promise((resolve) => setTimeout(resolve, start + (i * 100) / speed - performance.now()));
        yield Int16Array.from({ length: size }, (_, j) => 8000 * Math.sin((2 * Math.PI * 1000 * (i * size + j)) / 48000));
      }
    }
    const play = await zm.player(context, fastClock(), { sampleRate: 48000 });
    let most = 0;
    const watch = setInterval(() => { most = Math.max(most, play.stats.buffered); }, 50);
    await play.done;
    clearInterval(watch);
    const figures = { ...play.stats, most };
    play.stop();
    await context.close();
    return figures;
  });
  // The player has sped up to the source's pace (what a timer-driven source drops in bursts on a
  // loaded machine says nothing about drift).
  check(drift.rate > 1.004 && drift.underruns === 0, `a source 0.8 % fast: ${JSON.stringify(drift)}`);

  for (const [name, hang] of [['a suspended context', false], ['a context that cannot resume', true]]) {
    const outcome = await page.evaluate(async (hang) => {
      window.play?.stop();
      const context = new AudioContext();
      await context.suspend();
      if (hang) context.resume = () => new Promise(() => {});
      window.play = await zm.player(context, zm.connect({ sampleRate: 48000 }));
      const settled = play.done.then(() => 'resolved', (error) => `${error.name}: ${error.message}`);
      return Promise.race([settled, new Promise((resolve) => setTimeout(() => resolve(context.state), 3000))]);
    }, hang);
    if (hang) check(/^NotAllowedError: .*stayed suspended.*user gesture/.test(outcome), `${name}: ${outcome}`);
    else {
      check(outcome === 'running', `${name}: ${outcome}`);
      rig.playTone(2);
      await toneHeard(page, name);
    }
  }

  // Another module in the same worklet scope breaks what the player's processor calls.
  const failure = await page.evaluate(async () => {
    const context = new AudioContext();
    await context.resume();
    const sabotage = 'Math.floor = () => { throw new Error("sabotaged"); };';
    await context.audioWorklet.addModule(URL.createObjectURL(new Blob([sabotage], { type: 'text/javascript' })));
    const stream = zm.connect({ sampleRate: 48000 });
    const play = await zm.player(context, stream);
    const message = await play.done.then(() => 'done resolved', (error) => `${error.name}: ${error.message}`);
    return { message, reason: stream.reason };
  });
  check(/^OperationError: .*worklet failed/.test(failure.message), `a failing worklet: ${failure.message}`);
  check(failure.reason === 'closed', `the failed player left its stream ${failure.reason}`);
});
