// Cases both browsers run (ends_test.mjs in Chromium, firefox_test.mjs in Firefox): pages under a
// strict Content-Security-Policy, player() failures that must leave no stream open at the program,
// one reader per stream, and a rejection the page ignores.

import { buildSync } from 'esbuild';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, sleep, waitFor } from './rig.mjs';

const web = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../web');
const SERVICE = 'ws://127.0.0.1:8505 http://127.0.0.1:8505';
const csp = (policy) => `<meta http-equiv="Content-Security-Policy" content="${policy}">`;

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
  for (const file of ['zelvo-murek.js', 'zelvo-murek-worklet.js'])
    rig.pages.set(`/node_modules/zelvo-murek/${file}`, { body: fs.readFileSync(path.join(web, file)), type: 'text/javascript' });

  // connect-src without the service.
  rig.pages.set('/strict/no-service.html', `<!doctype html>${csp("connect-src 'self'")}<title>no service</title>`);
  // A bundle that did not bring the worklet's file along, under a policy without blob:.
  const bundle = buildSync({ entryPoints: [path.join(web, 'zelvo-murek.js')], bundle: true, format: 'esm',
    write: false }).outputFiles[0].text;
  rig.pages.set('/strict/bundle.js', { body: bundle, type: 'text/javascript' });
  rig.pages.set('/strict/bundle.html', `<!doctype html>${csp(`script-src 'self'; connect-src ${SERVICE}`)}<title>bundle</title>`);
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
  const playing = rig.playTone(2);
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
    'the context closed while playing': async (zm, context, stream) => {
      const play = await zm.player(context, stream);
      await new Promise((resolve) => setTimeout(resolve, 500));
      await context.close();
      return play.done;
    },
  };
  const expected = {
    'a closed context': 'InvalidStateError', 'bad options': 'RangeError', 'the context closed while starting':
      'InvalidStateError', 'an aborted start': 'AbortError', 'the context closed while playing': 'InvalidStateError',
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
      // eslint-disable-next-line no-eval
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
