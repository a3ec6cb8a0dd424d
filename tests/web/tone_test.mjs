// A 1 kHz tone played into the sound server comes out of connect() whole, at the requested rates. A
// stream nobody reads keeps only its newest highWaterMark seconds, and a service address with a
// trailing slash works like one without.
// Usage: node tone_test.mjs <program>

import { check, runTest, sleep, waitFor } from './rig.mjs';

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

  await page.evaluate(() => {
    window.unread = zm.connect({ sampleRate: 48000, highWaterMark: 0.5, service: 'http://127.0.0.1:8505/' });
  });
  await sleep(2500);
  const playing = rig.playTone(1);
  await sleep(1200);
  const kept = await page.evaluate(async () => {
    const figures = { received: unread.received, dropped: unread.dropped, buffered: unread.buffered };
    const chunks = [];
    while (unread.buffered > 0) chunks.push((await unread.next()).value);
    unread.close();
    return { ...figures, tone: tone(chunks, 48000), probe: await zm.probe({ service: 'http://127.0.0.1:8505//' }) };
  });
  await playing;
  check(kept.received > 2.5 && kept.buffered <= 0.5 && kept.buffered > 0.3,
    `an unread stream holds ${kept.buffered} s of ${kept.received} s received, limit 0.5 s`);
  check(Math.abs(kept.received - kept.buffered - kept.dropped) < 0.001,
    `received ${kept.received} s, kept ${kept.buffered} s, dropped ${kept.dropped} s: they do not add up`);
  check(kept.tone.seconds > 0, 'the unread stream kept older audio instead of the newest (no tone in it)');
  check(kept.probe.running && kept.probe.allowed, `probe with trailing slashes: ${JSON.stringify(kept.probe)}`);
});
