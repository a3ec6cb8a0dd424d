// reconnecting() waits with a growing delay while the program is stopped and resumes the same stream
// once it runs again, no later than the delay it was waiting out.
// Usage: node reconnecting_test.mjs <program>

import { check, runTest, sleep, waitFor } from './rig.mjs';

await runTest(async (rig) => {
  const page = await rig.page();
  await page.evaluate(() => {
    window.statuses = [];
    window.rec = record(zm.reconnecting({ sampleRate: 16000, onStatus: (s) => statuses.push(s) }));
  });
  await waitFor(() => page.evaluate(() => rec.chunks.length > 0), 20000, 'the first chunk');

  await rig.stopProgram();
  await sleep(5000);
  const before = await page.evaluate(() => rec.chunks.length);
  await rig.startProgram();
  const restartedAt = await page.evaluate(() => performance.now());
  await waitFor(() => page.evaluate((n) => rec.chunks.length > n, before), 15000, 'chunks after the restart');

  const { statuses, resumedAt, reason } = await page.evaluate(
    (n) => ({ statuses, resumedAt: rec.times[n], reason: rec.reason }), before);
  const delays = statuses.filter((s) => s.state === 'waiting').map((s) => s.retryIn);
  const waited = resumedAt - restartedAt;
  check(reason === null, `the stream ended: ${reason}`);
  const nominal = (i) => Math.min(500 * 2 ** i, 10000);
  check(delays.length >= 3 && delays.every((d, i) => d >= 0.8 * nominal(i) && d <= 1.2 * nominal(i)),
    `delays not 0.5 s doubling up to 10 s, give or take 20 %: ${delays}`);
  check(statuses.every((s) => s.state !== 'waiting' || s.reason === 'not-running'),
    `waits for another reason than not-running: ${JSON.stringify(statuses)}`);
  // One connection attempt plus the capture's first 100 ms after the last delay.
  check(waited < delays.at(-1) + 2000, `resumed ${waited} ms after the restart, the delay was ${delays.at(-1)} ms`);
});
