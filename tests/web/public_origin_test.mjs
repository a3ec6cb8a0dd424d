// A page on the public origin https://app.zelvo.app, which the browser lets reach this machine only
// with the user's local network permission: denied or asked and not answered, the module says
// "blocked" at once instead of "not running"; granted, a played tone
// arrives through connect() and through the player started from a click. The demo page waits for a
// click before it looks for the program, and tells a blocked user what to do. In a frame on another
// public site the permission is that site's: allowing the app's own origin does not let the frame through,
// allowing the embedding site (which delegates it with allow=) does.
// Usage: node public_origin_test.mjs <program>

import { toneThroughConnect } from './cases.mjs';
import { check, EMBEDDER_ORIGIN, PUBLIC_ORIGIN, runTest, sleep, waitFor } from './rig.mjs';

await runTest(async (rig) => {
  const version = await (await fetch('http://127.0.0.1:8505/version')).text();
  const page = await rig.page(PUBLIC_ORIGIN);

  // Denied is headless Chromium's own default; set it anyway so the case does not rest on that.
  await rig.setLocalNetworkAccess(page, 'denied');
  const denied = await page.evaluate(async () => {
    const probed = await zm.probe();
    const connected = await zm.connect({ sampleRate: 48000 }).ended;
    const statuses = [];
    const start = performance.now();
    const stream = zm.reconnecting({ sampleRate: 48000, onStatus: (s) => statuses.push(s) });
    const reconnected = await stream.ended;
    await new Promise((resolve) => setTimeout(resolve, 100));
    return { probed, connected, reconnected, ms: performance.now() - start, statuses, state: stream.state };
  });
  const { probed } = denied;
  check(probed.blocked === true && probed.permission === 'denied' && !probed.running && !probed.allowed,
    `probe while denied: ${JSON.stringify(probed)}`);
  check(denied.connected === 'blocked', `connect() while denied ended with ${denied.connected}`);
  check(denied.reconnected === 'blocked' && denied.ms < 1000, `reconnecting() while denied ended with ` +
    `${denied.reconnected} after ${denied.ms} ms`);
  const states = denied.statuses.map((s) => s.state).join();
  check(states === 'connecting,ended' && denied.statuses[1].reason === 'blocked' && denied.state === 'ended',
    `reconnecting() while denied reported ${JSON.stringify(denied.statuses)}, state ${denied.state}`);

  // The demo looks for the program only once asked to, and then says what the user can do.
  const demo = await rig.page(PUBLIC_ORIGIN, '/demo/');
  await rig.setLocalNetworkAccess(demo, 'denied');
  await sleep(500);
  const before = await demo.textContent('#program');
  check(before.startsWith('Press Connect'), `the demo on a public origin before a click: ${before}`);
  await demo.click('#toggle');
  await waitFor(async () => (await demo.textContent('#program')).includes('Allow "local network access"'), 5000,
    'the demo to tell how to allow local network access');
  await demo.close();

  // Asked, not answered: headless Chromium dismisses the question at once and the request fails
  // with the permission still 'prompt'. The page hears "blocked" (the user may allow it next time),
  // never "not running".
  await rig.setLocalNetworkAccess(page, 'prompt');
  const asked = await page.evaluate(async () => ({
    before: (await navigator.permissions.query({ name: 'loopback-network' })).state,
    probed: await zm.probe({ timeout: 500 }),
    connected: await zm.connect({ sampleRate: 48000 }).ended,
  }));
  check(asked.before === 'prompt', `the permission reads ${asked.before} after setting prompt`);
  check(asked.probed.blocked === true && asked.probed.permission === 'prompt',
    `probe after a dismissed question: ${JSON.stringify(asked.probed)}`);
  check(asked.connected === 'blocked', `connect() after a dismissed question ended with ${asked.connected}`);

  await rig.setLocalNetworkAccess(page, 'granted');
  const granted = await page.evaluate(() => zm.probe());
  check(granted.running && granted.allowed && granted.version === version && granted.permission === 'granted' &&
    !('blocked' in granted), `probe once granted: ${JSON.stringify(granted)}`);

  // Granted: the tone through connect().
  await toneThroughConnect(rig, page);

  // From a click, the player's analyser shows the tone.
  await page.evaluate(() => {
    const button = document.body.appendChild(document.createElement('button'));
    button.textContent = 'Listen';
    button.onclick = async () => {
      window.play = await zm.player(new AudioContext(), zm.connect({ sampleRate: 48000 }));
    };
  });
  await page.click('button');
  await waitFor(() => page.evaluate(() => window.play?.stats.buffered > 0), 20000, 'the player to fill');
  const tonePlaying = rig.playTone(2);
  await waitFor(() => page.evaluate(() => Math.abs(peakHz(play.analyser) - 1000) < 30), 5000,
    'the tone in the analyser');
  await tonePlaying;
  await page.evaluate(() => play.stop());

  rig.pages.set('/embedding.html', `<!doctype html>
<iframe src="${PUBLIC_ORIGIN}/__test/page.html" allow="loopback-network; local-network-access"></iframe>`);
  for (const [allowed, expected] of [[PUBLIC_ORIGIN, 'blocked'], [EMBEDDER_ORIGIN, 'streaming']]) {
    const embedding = await rig.page(EMBEDDER_ORIGIN, '/embedding.html');
    await rig.setLocalNetworkAccess(embedding, 'granted', allowed);
    const frame = embedding.frames().find((f) => f.url().startsWith(PUBLIC_ORIGIN));
    await frame.waitForFunction(() => window.zm);
    const framed = await frame.evaluate(async () => {
      const stream = zm.connect({ sampleRate: 48000 });
      const streaming = new Promise((resolve) => {
        (function wait() { if (stream.received > 0) resolve('streaming'); else setTimeout(wait, 50); })();
      });
      const outcome = await Promise.race([stream.ended, streaming, new Promise((r) => setTimeout(() => r('pending'), 5000))]);
      stream.close();
      return { outcome, probe: await zm.probe() };
    });
    check(framed.outcome === expected && framed.probe.running === (expected === 'streaming'),
      `a frame of ${PUBLIC_ORIGIN} in ${EMBEDDER_ORIGIN}, ${allowed} allowed: ${JSON.stringify(framed)}`);
    await embedding.close();
  }
}, { publicOrigin: true });
