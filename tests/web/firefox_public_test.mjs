// A page on the public origin https://app.zelvo.app in Firefox with its own local network gate on
// (network.lna.blocking, WebSockets included): denied, probe() reads blocked and the streams end
// "blocked" at once, as in Chromium; asked, Firefox holds the request open while its question is
// shown (headless, nobody answers) and the page waits, as the README says, until it is answered or the
// page's signal gives up; granted, probe() reads the version and a tone arrives.
// Usage: node firefox_public_test.mjs <program>

import { toneThroughConnect } from './cases.mjs';
import { check, PUBLIC_ORIGIN, runTest } from './rig.mjs';

await runTest(async (rig) => {
  const version = await (await fetch('http://127.0.0.1:8505/version')).text();
  const page = await rig.page(PUBLIC_ORIGIN);

  await rig.setLocalNetworkAccess(page, 'denied');
  const denied = await page.evaluate(async () => {
    const start = performance.now();
    const probed = await zm.probe();
    const connected = await zm.connect({ sampleRate: 48000 }).ended;
    const reconnected = await zm.reconnecting({ sampleRate: 48000 }).ended;
    return { probed, connected, reconnected, ms: performance.now() - start };
  });
  check(denied.probed.blocked === true && denied.probed.permission === 'denied' && !denied.probed.running,
    `probe while denied: ${JSON.stringify(denied.probed)}`);
  check(denied.connected === 'blocked' && denied.reconnected === 'blocked' && denied.ms < 1000,
    `the streams while denied: ${JSON.stringify(denied)}`);

  // Asked: nothing settles by itself; the page's signal bounds the wait.
  await rig.setLocalNetworkAccess(page, 'prompt');
  const asked = await page.evaluate(async () => {
    const permission = (await navigator.permissions.query({ name: 'loopback-network' })).state;
    const probed = await zm.probe({ signal: AbortSignal.timeout(1500) }).then((r) => JSON.stringify(r), (e) => e.name);
    const stream = zm.connect({ sampleRate: 48000, signal: AbortSignal.timeout(6000) });
    const start = performance.now();
    const reason = await stream.ended;
    return { permission, probed, reason, ms: performance.now() - start };
  });
  check(asked.permission === 'prompt' && asked.probed === 'TimeoutError', `probe while asked: ${JSON.stringify(asked)}`);
  // The 5 s give-up waits for the user's answer too: only the page's own signal ended the stream.
  check(asked.reason === 'closed' && asked.ms > 5500, `connect() while asked: ${JSON.stringify(asked)}`);

  await rig.setLocalNetworkAccess(page, 'granted');
  const granted = await page.evaluate(() => zm.probe());
  check(granted.running && granted.version === version && granted.permission === 'granted' && !granted.blocked,
    `probe once granted: ${JSON.stringify(granted)}`);

  // Granted: the tone through connect().
  await toneThroughConnect(rig, page, 10000);
}, { firefox: true, publicOrigin: true });
