// One application's sound from a browser: headless Chromium plays a 440 Hz tone in a page while
// paplay plays 1000 Hz beside it, on one output of a private PulseAudio server. The page module's
// applications() lists Chromium, and connect({ application }) carries its tone alone, at the level
// the whole mix has it.
//
// Usage: node browser_application_test.mjs <program> <web folder>

import { chromium } from 'playwright-core';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { check, portOpen, programLog, startSoundServer, waitFor } from '../support/browser_rig.mjs';

const [program, web] = process.argv.slice(2);
const cleanups = [];
const RATE = 48000;

const PAGE = `<!doctype html><meta charset="utf-8"><title>tone</title>
<script type="module">
  import { applications, connect } from './zelvo-murek.js';
  window.playTone = async () => {
    const context = new AudioContext({ sampleRate: ${RATE} });
    const tone = new OscillatorNode(context, { frequency: 440 });
    const gain = new GainNode(context, { gain: 0.5 });
    tone.connect(gain).connect(context.destination);
    tone.start();
    await context.resume();
    return context.state;
  };
  window.listed = () => applications();
  window.hear = async (application, seconds) => {
    const samples = [];
    for await (const chunk of connect({ sampleRate: ${RATE}, application })) {
      samples.push(...chunk);
      if (samples.length >= seconds * ${RATE}) break;
    }
    return samples;
  };
</script>`;

async function serve() {
  const files = { '/zelvo-murek.js': 'zelvo-murek.js', '/zelvo-murek-worklet-source.js': 'zelvo-murek-worklet-source.js' };
  const server = http.createServer((request, response) => {
    const file = files[request.url];
    if (file) {
      response.writeHead(200, { 'Content-Type': 'text/javascript' });
      response.end(fs.readFileSync(path.join(web, file)));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(PAGE);
  });
  await new Promise((resolve) => server.listen(3010, '127.0.0.1', resolve));
  cleanups.push(() => server.close());
}

// The level of `frequency` in each 100 ms, by a Hann-windowed Goertzel filter (1.0 = full scale).
function levels(samples, frequency) {
  const window = RATE / 10, w = (2 * Math.PI * frequency) / RATE, out = [];
  for (let at = 0; at + window <= samples.length; at += window) {
    let s1 = 0, s2 = 0;
    for (let i = 0; i < window; i++) {
      const hann = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / window);
      const s = (hann * samples[at + i]) / 32768 + 2 * Math.cos(w) * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    out.push((2 * Math.sqrt(s1 * s1 + s2 * s2 - 2 * Math.cos(w) * s1 * s2)) / (0.5 * window));
  }
  return out;
}
const db = (level) => 20 * Math.log10(Math.max(level, 1e-12));
const median = (values) => [...values].sort((a, b) => a - b)[values.length >> 1];

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-browser-'));
  fs.chmodSync(dir, 0o700);
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  cleanups.push(startSoundServer(dir, 'ci_sink'));

  const data = path.join(dir, 'data');
  const child = spawn(program, [], { env: { ...process.env, XDG_DATA_HOME: data }, stdio: 'ignore' });
  cleanups.push(() => child.kill('SIGKILL'));
  await waitFor(() => portOpen(8505), 20000, 'the program to listen on 8505');
  await serve();

  const tone = path.join(dir, 'tone.wav');
  check(spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', tone, 'synth', '30', 'sine', '1000', 'vol', '0.5'])
    .status === 0, 'sox failed');
  const player = spawn('paplay', [tone], { stdio: 'ignore' });
  cleanups.push(() => player.kill('SIGKILL'));

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
    ignoreDefaultArgs: ['--mute-audio'],  // playwright's own: the page's tone must reach the sound server
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  await page.goto('http://localhost:3010/');
  check(await page.evaluate(() => window.playTone()) === 'running', 'the page cannot play');

  const entry = await waitFor(async () => {
    const listed = await page.evaluate(() => window.listed());
    return listed.find((application) => /chrom/i.test(application.name) && application.playing);
  }, 10000, 'Chromium to be listed as playing');
  const paplay = (await page.evaluate(() => window.listed())).filter((a) => a.id !== entry.id);
  check(paplay.length === 1, `one other program expected: ${JSON.stringify(paplay)}`);

  const samples = (await page.evaluate(({ id }) => window.hear(id, 2.5), entry)).slice(RATE / 2);
  const own = median(levels(samples, 440));
  const other = Math.max(...levels(samples, 1000));
  check(Math.abs(db(own) - db(0.5)) < 1.5, `the page's tone at ${db(own).toFixed(1)} dBFS`);
  check(db(other) < db(own) - 60, `the other player at ${db(other).toFixed(1)} dBFS beside ${db(own).toFixed(1)}`);
  // At the level the whole mix has it.
  const mix = (await page.evaluate(() => window.hear(undefined, 2.5))).slice(RATE / 2);
  const inMix = median(levels(mix, 440));
  check(Math.abs(db(own) - db(inMix)) < 0.5, `${db(own).toFixed(2)} dBFS alone, ${db(inMix).toFixed(2)} in the mix`);
  check(programLog(data).includes('Audio capture started'), 'no capture in the log');
}

let status = 0;
try {
  await main();
} catch (error) {
  console.error(error);
  status = 1;
}
for (const cleanup of cleanups.reverse()) {
  try { await cleanup(); } catch { /* already gone */ }
}
process.exit(status);
