// Cases both browsers run (ends_test.mjs in Chromium, firefox_test.mjs in Firefox): pages under a
// strict Content-Security-Policy, an app bundled for production with and without the worklet's file,
// player() failures that must leave no stream open at the program, one reader per stream, a rejection
// the page ignores, a service with no room left, and the player's pitch and filter.

import { buildSync } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, sleep, waitFor } from './rig.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const SERVICE = 'ws://127.0.0.1:8505 http://127.0.0.1:8505';
const MAX_STREAMS = 16;  // the program's
const csp = (policy) => `<meta http-equiv="Content-Security-Policy" content="${policy}">`;

// A 1 s tone played into the sound server arrives whole through connect(), at its pitch.
export async function toneThroughConnect(rig, page, firstChunkMs = 20000) {
  await page.evaluate(() => { window.rec = record(zm.connect({ sampleRate: 48000 })); });
  await waitFor(() => page.evaluate(() => rec.chunks.length > 0), firstChunkMs, 'the first chunk');
  await rig.playTone(1);
  await waitFor(() => page.evaluate(() => tone(rec.chunks.slice(-3), 1).seconds === 0), 5000, 'silence after the tone');
  const heard = await page.evaluate(() => tone(rec.chunks, 48000));
  check(Math.abs(heard.hz - 1000) < 2 && Math.abs(heard.seconds - 1) < 0.03,
    `the tone through connect(): ${JSON.stringify(heard)}`);
  await page.evaluate(() => rec.stream.close());
}

// The streams the program holds open now, by its own count.
export function openStreams(rig) {
  const counts = [...rig.log().matchAll(/\(Nbr of active connections: (\d+)\)/g)];
  return counts.length ? Number(counts.at(-1)[1]) : 0;
}

export const noStreamsLeft = (rig, what) =>
  waitFor(() => openStreams(rig) === 0, 3000, `the program to hold no stream after ${what} (holds ${openStreams(rig)})`);

export function servePages(rig) {
  // The package README's page as a site with a strict policy serves it: its scripts by nonce, the
  // package from its own origin, the service's address in connect-src. No blob:, no 'unsafe-inline'.
  const readme = fs.readFileSync(path.join(web, 'README.md'), 'utf8');
  const snippet = readme.match(/```html\n([\s\S]*?)```/)[1];
  const policy = readme.match(/^\s*Content-Security-Policy: (.*)$/m)?.[1];
  check(policy?.includes("script-src 'self'") && policy.includes('connect-src'), `the README's policy: ${policy}`);
  rig.pages.set('/strict/readme.html', snippet.replace('<!doctype html>',
    `<!doctype html>${csp(policy.replace("script-src 'self'", "script-src 'self' 'nonce-zm'"))}`)
    .replaceAll('<script', '<script nonce="zm"'));
  rig.servePackage();

  // connect-src without the service.
  rig.pages.set('/strict/no-service.html', `<!doctype html>${csp("connect-src 'self'")}<title>no service</title>`);
  // A bundle that did not bring the worklet's file along, under a policy without blob:.
  const bundle = buildSync({ entryPoints: [path.join(web, 'zelvo-murek.js')], bundle: true, format: 'esm',
    write: false }).outputFiles[0].text;
  rig.pages.set('/strict/bundle.js', { body: bundle, type: 'text/javascript' });
  rig.pages.set('/strict/bundle.html', `<!doctype html>${csp(`script-src 'self'; connect-src ${SERVICE}`)}<title>bundle</title>`);

  // An app that imports the package, bundled as for production (`esbuild app.js --bundle --format=esm
  // --minify --keep-names --target=es2015`: helpers of esbuild's own in the code, import.meta empty),
  // served without the worklet's file and with it copied beside the bundle. Its pages note the
  // worklets they load.
  const app = path.join(rig.dir, 'app');
  fs.mkdirSync(path.join(app, 'node_modules'), { recursive: true });
  fs.symlinkSync(web, path.join(app, 'node_modules', 'zelvo-murek'));
  fs.writeFileSync(path.join(app, 'app.js'),
    "import { connect, player, probe } from 'zelvo-murek';\nwindow.app = { connect, player, probe };\n");
  const built = buildSync({ entryPoints: [path.join(app, 'app.js')], bundle: true, format: 'esm', minify: true,
    keepNames: true, target: 'es2015', write: false, logLevel: 'silent' }).outputFiles[0].text;
  for (const where of ['alone', 'beside']) {
    rig.pages.set(`/bundled/${where}/app.js`, { body: built, type: 'text/javascript' });
    rig.pages.set(`/bundled/${where}/`, `<!doctype html><title>bundled app</title><script>
  const addModule = AudioWorklet.prototype.addModule;
  window.worklets = [];
  AudioWorklet.prototype.addModule = function (url, options) {
    worklets.push(String(url));
    return addModule.call(this, url, options);
  };
</script><script type="module" src="app.js"></script>`);
  }
  rig.pages.set('/bundled/beside/zelvo-murek-worklet.js',
    { body: fs.readFileSync(path.join(web, 'zelvo-murek-worklet.js')), type: 'text/javascript' });
}

// The bundled app plays a tone from the program: alone through the worklet's text from a blob: URL,
// beside the worklet's file from that file alone.
export async function bundledApps(rig) {
  const pages = {};
  for (const where of ['alone', 'beside']) {
    const page = pages[where] = await rig.page('http://localhost:3010', `/bundled/${where}/`);
    await page.waitForFunction(() => window.app);
    await page.evaluate(async () => {
      const context = new AudioContext();
      await context.resume();
      window.play = await app.player(context, app.connect({ sampleRate: 48000 }));
    });
  }
  const each = (body) => Promise.all(Object.values(pages).map((page) => page.evaluate(body)));
  await waitFor(async () => (await each(() => play.stats.buffered > 0)).every(Boolean), 10000, 'the bundled players to fill');
  const playing = rig.playTone(2);
  const peakHz = () => {
    const bins = new Float32Array(play.analyser.frequencyBinCount);
    play.analyser.getFloatFrequencyData(bins);
    return (bins.indexOf(Math.max(...bins)) * play.analyser.context.sampleRate) / play.analyser.fftSize;
  };
  await waitFor(async () => (await each(peakHz)).every((hz) => Math.abs(hz - 1000) < 30), 5000,
    'the tone in both bundled players');
  await playing;
  const [alone, beside] = await each(() => { play.stop(); return worklets; });
  const file = (where) => `http://localhost:3010/bundled/${where}/zelvo-murek-worklet.js`;
  check(alone.length === 2 && alone[0] === file('alone') && alone[1].startsWith('blob:'),
    `the bundle without the worklet's file loaded ${alone}`);
  check(beside.length === 1 && beside[0] === file('beside'), `the bundle beside the worklet's file loaded ${beside}`);
  for (const page of Object.values(pages)) await page.close();
  await noStreamsLeft(rig, 'the bundled apps closed');
}

// Records the policy violations and the unhandled rejections of a page.
const watch = (page) => page.evaluate(() => {
  window.violations = [];
  window.unhandled = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  addEventListener('unhandledrejection', (e) => unhandled.push(e.reason?.name ?? String(e.reason)));
});

export async function strictPolicies(rig) {
  const readme = await rig.page('http://localhost:3010', '/strict/readme.html');
  await watch(readme);
  await readme.click('#start');
  const playing = rig.playTone(1);
  await waitFor(async () => /-?\d+\.\d dBFS/.test(await readme.evaluate(() => document.querySelector('#level').textContent)), 10000,
    'a level from the README\'s page under a strict policy');
  const violations = await readme.evaluate(() => violations);
  check(violations.length === 0, `the README's page under a strict policy: ${violations}`);
  await readme.close();
  await playing;
  await noStreamsLeft(rig, 'the README\'s page closed');

  // The browser keeps the socket from opening: the stream says so within a second.
  const blocked = await rig.page('http://localhost:3010', '/strict/no-service.html');
  const ends = await blocked.evaluate(async () => {
    const zm = await import('/zelvo-murek.js');
    const timed = async (open) => {
      const start = performance.now();
      const reason = await Promise.race([open().ended, new Promise((r) => setTimeout(() => r('pending'), 3000))]);
      return { reason, ms: Math.round(performance.now() - start) };
    };
    return {
      probe: await zm.probe(),
      connect: await timed(() => zm.connect({ sampleRate: 48000 })),
      reconnecting: await timed(() => zm.reconnecting({ sampleRate: 48000 })),
    };
  });
  const { probe, ...streams } = ends;
  check(probe.csp === true && !probe.running && !probe.blocked, `probe() under connect-src 'self': ${JSON.stringify(probe)}`);
  for (const [name, { reason, ms }] of Object.entries(streams))
    check(reason === 'csp' && ms < 1000, `${name}() under connect-src 'self': ${reason} after ${ms} ms`);
  await blocked.close();

  // Without the worklet's file and without blob:, the player fails and says why, leaving nothing open.
  const bundle = await rig.page('http://localhost:3010', '/strict/bundle.html');
  const failed = await bundle.evaluate(async () => {
    const zm = await import('/strict/bundle.js');
    const context = new AudioContext();
    const stream = zm.connect({ sampleRate: 48000 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const error = await zm.player(context, stream).then(() => null, (e) => e);
    await context.close();
    return { name: error?.name, message: error?.message, reason: stream.reason };
  });
  check(failed.name === 'SecurityError' && /blob:/.test(failed.message) && failed.reason === 'closed',
    `a bundle without its worklet under a strict policy: ${JSON.stringify(failed)}`);
  await bundle.close();
  await noStreamsLeft(rig, 'the player failed to load');
}

// Every way player() can fail closes the stream it was given, with an error a page can branch on.
export async function playerFailures(rig, page) {
  await watch(page);
  const cases = {
    'a closed context': async (zm, context, stream) => { await context.close(); return zm.player(context, stream); },
    'bad options': (zm, context, stream) => zm.player(context, stream, { target: 1, limit: 0.5 }),
    'the context closed while starting': (zm, context, stream) => {
      const started = zm.player(context, stream);
      context.close();
      return started.then((play) => play.done);
    },
    'an aborted start': (zm, context, stream) => zm.player(context, stream, { signal: AbortSignal.abort() }),
    // Another module in the same worklet scope breaks what the processor's constructor calls.
    'a processor that cannot be built': async (zm, context, stream) => {
      const sabotage = 'Math.log2 = () => { throw new Error("sabotaged"); };';
      await context.audioWorklet.addModule(URL.createObjectURL(new Blob([sabotage], { type: 'text/javascript' })));
      return zm.player(context, stream);
    },
    'the context closed while playing': async (zm, context, stream) => {
      const play = await zm.player(context, stream);
      await new Promise((resolve) => setTimeout(resolve, 500));
      await context.close();
      return play.done;
    },
  };
  const expected = {
    'a closed context': 'InvalidStateError', 'bad options': 'RangeError', 'the context closed while starting':
      'InvalidStateError', 'an aborted start': 'AbortError', 'a processor that cannot be built': 'OperationError',
    'the context closed while playing': 'InvalidStateError',
  };
  for (const [name, run] of Object.entries(cases)) {
    const outcome = await page.evaluate(async ([source]) => {
      const context = new AudioContext();
      await context.resume();
      const stream = zm.connect({ sampleRate: 48000 });
      await new Promise((resolve, reject) => {
        const started = Date.now();
        (function wait() {
          if (stream.received > 0) resolve();
          else if (Date.now() - started > 5000) reject(new Error('no audio came'));
          else setTimeout(wait, 20);
        })();
      });
      // Each case travels to the page as its source text.
      const error = await (0, eval)(`(${source})`)(zm, context, stream).then(() => null, (e) => e);
      if (context.state !== 'closed') await context.close();
      return { error: error?.name ?? 'none', message: error?.message, reason: stream.reason };
    }, [run.toString()]);
    check(outcome.error === expected[name] && outcome.reason === 'closed',
      `player() with ${name}: ${JSON.stringify(outcome)}, expected ${expected[name]} and a closed stream`);
    check(!/Content-Security-Policy/.test(outcome.message), `player() with ${name} blames the policy: ${outcome.message}`);
    await noStreamsLeft(rig, `player() with ${name}`);
  }

  // The page ignores a rejected `done`: the browser reports it.
  const unhandled = await page.evaluate(async () => {
    unhandled.length = 0;
    const context = new AudioContext();
    await context.resume();
    const play = await zm.player(context, zm.connect({ sampleRate: 48000 }));
    await new Promise((resolve) => setTimeout(resolve, 300));
    await context.close();
    await new Promise((resolve) => setTimeout(resolve, 500));
    return { unhandled: [...unhandled], play: typeof play };
  });
  check(unhandled.unhandled.includes('InvalidStateError'), `an ignored rejection of done: ${JSON.stringify(unhandled)}`);
  await noStreamsLeft(rig, 'the ignored rejection');
}

// A second reader is refused, like a locked ReadableStream; the first goes on undisturbed.
export async function oneReader(rig, page) {
  const outcome = await page.evaluate(async () => {
    const stream = zm.connect({ sampleRate: 48000 });
    const rec = record(stream);
    const second = await (async () => {
      try {
        for await (const chunk of stream) return `read ${chunk.length}`;
        return 'read nothing';
      } catch (error) {
        return error instanceof TypeError ? 'TypeError' : error.name;
      }
    })();
    const context = new AudioContext();
    const toPlayer = await zm.player(context, stream).then(() => 'played', (e) => (e instanceof TypeError ? 'TypeError' : e.name));
    await context.close();
    await new Promise((resolve) => setTimeout(resolve, 600));
    const figures = { second, toPlayer, locked: stream.locked, reason: stream.reason, chunks: rec.chunks.length,
      received: stream.received, samples: rec.chunks.reduce((n, c) => n + c.length, 0) };
    stream.close();
    return figures;
  });
  check(outcome.second === 'TypeError' && outcome.toPlayer === 'TypeError' && outcome.locked && outcome.reason === null,
    `a second reader: ${JSON.stringify(outcome)}`);
  check(outcome.chunks > 0 && outcome.samples === Math.round(outcome.received * 48000),
    `the first reader lost chunks to the second: ${JSON.stringify(outcome)}`);
  await sleep(100);
  await noStreamsLeft(rig, 'the read stream closed');
}

// The service's streams are all taken: a page hears 'busy', not 'ended' or 'not-running', and
// reconnecting() streams once one of them ends.
export async function busyService(rig, page) {
  const busy = await page.evaluate(async (most) => {
    window.full = Array.from({ length: most }, () => record(zm.connect({ sampleRate: 8000 })));
    await new Promise((resolve) => {
      (function wait() { if (full.every((r) => r.chunks.length)) resolve(); else setTimeout(wait, 50); })();
    });
    const one = zm.connect({ sampleRate: 8000 });
    window.statuses = [];
    window.waiting = record(zm.reconnecting({ sampleRate: 8000, onStatus: (s) => statuses.push(s) }));
    return { reason: await one.ended, received: one.received };
  }, MAX_STREAMS);
  check(busy.reason === 'busy' && busy.received === 0, `a stream past the service's limit: ${JSON.stringify(busy)}`);
  await waitFor(() => page.evaluate(() => statuses.some((s) => s.reason === 'busy')), 5000, 'reconnecting() to wait for room');
  await page.evaluate(() => full.pop().stream.close());
  await waitFor(() => page.evaluate(() => waiting.chunks.length > 0), 15000, 'reconnecting() to stream once there is room');
  await page.evaluate(() => { for (const r of [...full, waiting]) r.stream.close(); });
  await noStreamsLeft(rig, 'the full service emptied');
}

// Starts a player on a new context of `rate` with `options`, and a recorder behind it.
const startRecorded = (page, rate, options) => page.evaluate(async ([rate, options]) => {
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

// With `limit: 1` a 1000 Hz tone from the program comes out of the player within 5 cents from its
// first half second to its last, and a 500 ms task on the page's main thread leaves no gap in it. The
// player's output is recorded sample by sample by a worklet behind its analyser.
export async function pitchHeld(rig, page) {
  await startRecorded(page, 48000, { limit: 1 });
  await waitFor(() => page.evaluate(() => play.stats.buffered > 0.9), 10000, 'the player to fill its second');
  const tone = rig.playTone(8);
  await sleep(4500);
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
  check(held.seconds > 7 && held.windows.length >= 10, `the tone came out for ${held.seconds} s`);
  check(worst < 5, `the pitch strayed ${worst.toFixed(2)} cents: ${held.windows.map((c) => c.toFixed(1))}`);
  check(held.gapMs < 1 && held.stats.underruns === 0, `a gap after a 500 ms task: ${held.gapMs} ms, ${held.stats.underruns} underruns`);
  await page.evaluate(async () => { play.stop(); await play.node.context.close(); window.play = null; });
}

// A 10 kHz tone at 48000 Hz into a 16000 Hz context is filtered out (below -40 dBFS) while a 1 kHz
// tone passes at its level.
export async function lowPassed(rig, page) {
  for (const [hz, most, least] of [[1000, -8, -10], [10000, -40, -Infinity]]) {
    await startRecorded(page, 16000, {});
    await waitFor(() => page.evaluate(() => play.stats.buffered > 0), 10000, 'the 16000 Hz player to fill');
    await rig.playTone(1, hz);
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
  await page.evaluate(async () => { play.stop(); await play.node.context.close(); window.play = null; });
}
