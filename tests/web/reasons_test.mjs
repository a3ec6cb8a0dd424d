// probe() and the end reasons of connect(), each brought about for real: a refused origin, the page's
// own close, the capture ending (the sound server goes away), the program stopped. A stream that failed
// before any audio tells so (nothing received) from one that ended after audio, with the socket's code
// (kept after the page's own close()). A program held still (SIGSTOP) reads not running after 5 s.
// Usage: node reasons_test.mjs <program>

import net from 'node:net';
import { noStreamsLeft } from './cases.mjs';
import { check, runTest, waitFor } from './rig.mjs';

await runTest(async (rig) => {
  const version = await (await fetch('http://127.0.0.1:8505/version')).text();
  const page = await rig.page();
  const stranger = await rig.page('http://127.0.0.1:3010');  // same files, an origin the service refuses
  const endOf = (p, open) => p.evaluate(`(async (s) => (await s.ended, {
    reason: s.reason, received: s.received, code: s.code, wasClean: s.wasClean }))((${open})())`);

  const probed = await page.evaluate(() => zm.probe());
  check(probed.running && probed.allowed && probed.version === version && probed.permission === 'granted' &&
    !probed.blocked, `probe: ${JSON.stringify(probed)}`);
  const refusedProbe = await stranger.evaluate(() => zm.probe());
  check(refusedProbe.running && !refusedProbe.allowed && refusedProbe.version === null,
    `probe from a refused origin: ${JSON.stringify(refusedProbe)}`);

  // A port that accepts and never answers counts as not running, after the time-out.
  const silent = net.createServer(() => {}).listen(8506, '127.0.0.1');
  const hung = await page.evaluate(async () => {
    const start = performance.now();
    const answer = await zm.probe({ service: 'http://127.0.0.1:8506', timeout: 300 });
    return { ...answer, ms: performance.now() - start };
  });
  silent.close();
  check(!hung.running && hung.ms < 1000, `probe of a silent port: ${JSON.stringify(hung)}`);

  // The program comes up between probe()'s requests, as while launch() polls: the first readable
  // request fails as at a closed port, the opaque one after it finds the program, which admits the page.
  const lateStart = await page.evaluate(async () => {
    const realFetch = window.fetch;
    let refused = false;
    window.fetch = (url, options) => {
      if (refused || options?.mode !== 'cors') return realFetch(url, options);
      refused = true;
      return Promise.reject(new TypeError('Failed to fetch'));
    };
    try {
      return await zm.probe();
    } finally {
      window.fetch = realFetch;
    }
  });
  check(lateStart.running && lateStart.allowed && lateStart.version === version,
    `probe of a program that starts between its requests: ${JSON.stringify(lateStart)}`);

  const cases = [
    ['refused origin', stranger, () => zm.connect({ sampleRate: 48000 }), 'refused'],
    ['refused origin, reconnecting', stranger, () => zm.reconnecting({ sampleRate: 48000 }), 'refused'],
    ['close()', page, () => { const s = zm.connect({ sampleRate: 48000 }); setTimeout(() => s.close(), 300); return s; },
      'closed'],
    ['AbortSignal', page, () => zm.connect({ sampleRate: 44100, signal: AbortSignal.timeout(300) }), 'closed'],
    ['AbortSignal, reconnecting', page, () => zm.reconnecting({ sampleRate: 44100, signal: AbortSignal.timeout(300) }),
      'closed'],
  ];
  for (const [name, p, open, expected] of cases) {
    const { reason, received } = await endOf(p, open);
    check(reason === expected, `${name}: ended with ${reason}, expected ${expected}`);
    if (expected === 'refused') check(received === 0, `${name}: ${received} s received`);
  }

  // The page's own close() keeps the socket's close code once the socket has closed.
  const closedCode = await page.evaluate(async () => {
    const stream = zm.connect({ sampleRate: 48000 });
    while (!stream.received) await new Promise((resolve) => setTimeout(resolve, 20));
    stream.close();
    const at = stream.code;
    await new Promise((resolve) => setTimeout(resolve, 1000));
    return { at, code: stream.code, wasClean: stream.wasClean, reason: stream.reason };
  });
  check(closedCode.reason === 'closed' && typeof closedCode.code === 'number' && typeof closedCode.wasClean === 'boolean',
    `the socket's close after close(): ${JSON.stringify(closedCode)}`);

  // The capture ends while the program keeps running.
  await page.evaluate(() => { window.rec = record(zm.connect({ sampleRate: 48000 })); });
  await waitFor(() => page.evaluate(() => rec.chunks.length > 0), 20000, 'the first chunk');
  rig.stopSoundServer();
  await waitFor(() => page.evaluate(() => rec.reason), 10000, 'the stream to end');
  const ended = await page.evaluate(() => ({ reason: rec.reason, received: rec.stream.received,
    samples: rec.chunks.reduce((n, c) => n + c.length, 0), code: rec.stream.code, wasClean: rec.stream.wasClean }));
  check(ended.reason === 'ended', `the capture's end reported as ${ended.reason}`);
  check(ended.received > 0 && Math.abs(ended.received - ended.samples / 48000) < 1e-6 && ended.code === 1006 && ended.wasClean === false,
    `the capture's end after audio: ${JSON.stringify(ended)}`);

  // A program that takes connections and answers nothing: connect() gives up after 5 s, like probe().
  rig.signalProgram('SIGSTOP');
  const held = await page.evaluate(async () => {
    const start = performance.now();
    const stream = zm.connect({ sampleRate: 48000 });
    return { reason: await stream.ended, ms: performance.now() - start, probe: await zm.probe() };
  });
  rig.signalProgram('SIGCONT');
  check(held.reason === 'not-running' && held.ms > 4500 && held.ms < 6500 && !held.probe.running,
    `a program held still: ${JSON.stringify(held)}`);
  await waitFor(async () => (await page.evaluate(() => zm.probe())).running, 5000, 'the program to answer again');
  await noStreamsLeft(rig, 'the held program went on');

  await rig.stopProgram();
  const stopped = await page.evaluate(() => zm.probe());
  check(!stopped.running && stopped.version === null, `probe while stopped: ${JSON.stringify(stopped)}`);
  const notRunning = await endOf(page, () => zm.connect({ sampleRate: 48000 }));
  check(notRunning.reason === 'not-running' && notRunning.received === 0 && notRunning.code === 1006,
    `a stopped program reported as ${JSON.stringify(notRunning)}`);
});
