// How streams and players end in Chromium: under strict Content-Security-Policies (the README's page
// plays; a connect-src without the service ends at once with 'csp'; a bundle without the worklet's
// file fails by name), an app bundled for production plays with and without the worklet's file
// beside it, every failure of player() closes its stream at the program, a second reader
// is refused, an ignored rejection reaches the page's error handling, the 17th stream reads 'busy',
// and a page that goes into the back/forward cache or is frozen holds no stream meanwhile and streams
// again through reconnecting() once it is back. The player holds its pitch through a stall and filters
// what a lower-rate context cannot hold (cases.mjs).
// Usage: node ends_test.mjs <program>

import {
  bundledApps, busyService, lowPassed, noStreamsLeft, oneReader, openStreams, pitchHeld, playerFailures, servePages,
  strictPolicies,
} from './cases.mjs';
import { check, runTest, waitFor } from './rig.mjs';

await runTest(async (rig) => {
  servePages(rig);
  await strictPolicies(rig);
  await bundledApps(rig);
  const page = await rig.page();
  await playerFailures(rig, page);
  await oneReader(rig, page);
  await pitchHeld(rig, page);
  await lowPassed(rig, page);

  await busyService(rig, page);

  // The back/forward cache: nothing open while the page sits there, streaming again once it is back.
  const startBoth = () => page.evaluate(() => {
    window.plain = zm.connect({ sampleRate: 16000 });
    window.statuses = [];
    window.again = record(zm.reconnecting({ sampleRate: 16000, onStatus: (s) => statuses.push(s) }));
    window.restored = null;
    addEventListener('pageshow', (event) => { restored = event.persisted; });
  });
  const bothStreaming = (what) => waitFor(() => page.evaluate(() => plain.received > 0 && again.chunks.length > 0),
    10000, `both streams to stream ${what}`);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Page.enable');
  const notCached = [];
  cdp.on('Page.backForwardCacheNotUsed', (event) => notCached.push(JSON.stringify(event).slice(0, 1500)));
  await startBoth();
  await bothStreaming('before the page leaves');
  check(openStreams(rig) === 2, `the program holds ${openStreams(rig)} streams, expected 2`);
  await page.goto('http://localhost:3010/__test/page.html?elsewhere');
  await noStreamsLeft(rig, 'the page went into the back/forward cache');
  await page.goBack({ waitUntil: 'commit' });
  await waitFor(async () => notCached.length || page.evaluate(() => window.restored !== undefined), 5000,
    'the page to come back');
  check(!notCached.length, `the page was not kept in the back/forward cache: ${notCached}`);
  const back = await page.evaluate(() => ({ restored, plain: plain.reason, chunks: again.chunks.length }));
  check(back.restored === true, `the page was not restored from the back/forward cache: ${JSON.stringify(back)}`);
  check(back.plain === 'suspended', `connect() in the back/forward cache ended with ${back.plain}`);
  await waitFor(() => page.evaluate((n) => again.chunks.length > n && again.stream.state === 'streaming', back.chunks),
    5000, 'reconnecting() to stream again after the back/forward cache');
  const waits = await page.evaluate(() => statuses.filter((s) => s.state === 'waiting'));
  check(waits.length === 1 && waits[0].reason === 'suspended', `reconnecting() waited for ${JSON.stringify(waits)}`);
  await page.evaluate(() => again.stream.close());
  await noStreamsLeft(rig, 'the restored page closed its stream');

  // A frozen page. Headless Chromium freezes only hidden pages and never hides one, so the page's
  // lifecycle events are sent as the browser sends them.
  await startBoth();
  await bothStreaming('before the freeze');
  await page.evaluate(() => document.dispatchEvent(new Event('freeze')));
  await noStreamsLeft(rig, 'the page froze');
  const frozen = await page.evaluate(() => ({ plain: plain.reason, chunks: again.chunks.length, state: again.stream.state }));
  check(frozen.plain === 'suspended' && frozen.state === 'waiting', `after a freeze: ${JSON.stringify(frozen)}`);
  await page.evaluate(() => document.dispatchEvent(new Event('resume')));
  await waitFor(() => page.evaluate((n) => again.chunks.length > n, frozen.chunks), 5000,
    'reconnecting() to stream again after the freeze');
  await page.evaluate(() => again.stream.close());
  await noStreamsLeft(rig, 'the resumed page closed its stream');
});
