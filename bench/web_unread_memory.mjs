#!/usr/bin/env node
// The page's memory while a stream from the module is never read: headless Chromium on
// http://localhost:3010 holds one connect() stream at 48000 Hz open and unread, and its JavaScript heap
// with the ArrayBuffers' backing stores (after a forced collection) is sampled once a minute. Two runs one after the other: the module's
// default (at most highWaterMark = 2 s kept) and an unbounded queue (highWaterMark: Infinity), which is
// how the module kept unread chunks before the bound.
// Usage: bench/web_unread_memory.mjs <program> [minutes per run, default 10]
// Binds 127.0.0.1:8505 and :3010: run it where those are free (e.g. in `unshare -n`).

import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const { Rig, sleep } = await import(path.join(here, '../tests/web/rig.mjs'));

const [program, minutesText = '10'] = process.argv.slice(2);
const minutes = Number(minutesText);

async function heapMiB(session) {
  await session.send('HeapProfiler.collectGarbage');
  // Audio chunks live in ArrayBuffer backing stores, outside the JavaScript heap proper.
  const { usedSize, backingStorageSize = 0 } = await session.send('Runtime.getHeapUsage');
  return (usedSize + backingStorageSize) / 2 ** 20;
}

async function run(rig, highWaterMark) {
  const page = await rig.page();
  const session = await page.context().newCDPSession(page);
  await page.evaluate((hwm) => { window.unread = zm.connect({ sampleRate: 48000, highWaterMark: hwm ?? Infinity }); },
    highWaterMark);
  await sleep(5000);
  const samples = [[0, await heapMiB(session)]];
  for (let minute = 1; minute <= minutes; minute++) {
    await sleep(60_000);
    samples.push([minute, await heapMiB(session)]);
  }
  const figures = await page.evaluate(() => ({ received: unread.received, dropped: unread.dropped, buffered: unread.buffered }));
  await page.close();
  const [, first] = samples[0];
  const [, last] = samples.at(-1);
  return { samples, figures, growthKBs: ((last - first) * 1024 * 1.024) / (minutes * 60) };
}

const rig = new Rig(program);
try {
  await rig.start();
  const rows = [];
  for (const [name, hwm] of [['highWaterMark 2 s (default)', 2], ['unbounded (highWaterMark Infinity)', null]]) {
    const result = await run(rig, hwm);
    rows.push([name, result]);
    console.log(`${name}: heap MiB by minute ${result.samples.map(([, mib]) => mib.toFixed(2)).join(' ')}; ` +
      `received ${result.figures.received.toFixed(0)} s, kept ${result.figures.buffered.toFixed(2)} s, ` +
      `dropped ${result.figures.dropped.toFixed(0)} s`);
  }
  console.log(`\n| unread stream, 48000 Hz, ${minutes} min | heap at start | heap at end | growth |`);
  console.log('|---|---|---|---|');
  for (const [name, { samples, growthKBs }] of rows)
    console.log(`| ${name} | ${samples[0][1].toFixed(2)} MiB | ${samples.at(-1)[1].toFixed(2)} MiB | ${growthKBs.toFixed(1)} kB/s |`);
} finally {
  await rig.close();
}
