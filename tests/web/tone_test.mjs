// A 1 kHz tone played into the sound server comes out of connect() whole, at the requested rates.
// Usage: node tone_test.mjs <program>

import { check, runTest, waitFor } from './rig.mjs';

await runTest(async (rig) => {
  const page = await rig.page();
  for (const rate of [48000, 16000]) {
    await page.evaluate((rate) => { window.rec = record(zm.connect({ sampleRate: rate })); }, rate);
    await waitFor(() => page.evaluate(() => rec.chunks.length > 0), 20000, `the first chunk at ${rate} Hz`);
    await rig.playTone(1);
    await waitFor(() => page.evaluate(() => rec.chunks.length > 0 &&
      tone(rec.chunks.slice(-3), 1).seconds === 0), 5000, 'silence after the tone');
    const result = await page.evaluate((rate) => {
      const sizes = rec.chunks.map((c) => c.length);
      const found = tone(rec.chunks, rate);
      return { ...found, smallest: Math.min(...sizes), reason: rec.reason };
    }, rate);
    check(Math.abs(result.hz - 1000) < 2, `tone at ${result.hz} Hz instead of 1000`);
    check(Math.abs(result.seconds - 1) < 0.03, `a 1 s tone lasted ${result.seconds} s: samples lost or doubled`);
    check(result.smallest >= rate / 10, `a chunk of ${result.smallest} samples, under 100 ms`);
    check(result.reason === null, `the stream ended early: ${result.reason}`);
    const reason = await page.evaluate(async () => { rec.stream.close(); await rec.done; return rec.reason; });
    check(reason === 'closed', `close() ended the stream with ${reason}`);
  }
});
