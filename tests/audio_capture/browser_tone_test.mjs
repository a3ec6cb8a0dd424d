// The README's page snippet in headless Chromium, served from http://localhost:3010, against the
// running program and a private PulseAudio server: a 1 kHz tone played into the sink must show up on
// the page as 1 kHz.
//
// Usage: node browser_tone_test.mjs <program> <README.md>

import { chromium } from 'playwright-core';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { check, portOpen, programLog, sleep, startSoundServer, waitFor } from '../support/browser_rig.mjs';

const [program, readme] = process.argv.slice(2);
const cleanups = [];

// The html block of the web developers' section.
function readmeSnippet() {
  const text = fs.readFileSync(readme, 'utf8');
  const section = text.slice(text.indexOf('## For web developers: receiving the system sound'));
  const match = section.match(/```html\n([\s\S]*?)```/);
  check(match, 'no html snippet in the README section for web developers');
  return match[1];
}

async function serve(html) {
  const handler = (request, response) => {
    response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    response.end(html);
  };
  for (const host of ['127.0.0.1', '::1']) {
    const server = http.createServer(handler);
    await new Promise((resolve) => {
      server.on('error', resolve);  // no IPv6 here: the IPv4 one is enough
      server.listen(3010, host, resolve);
    });
    cleanups.push(() => server.close());
  }
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-browser-'));
  fs.chmodSync(dir, 0o700);
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  cleanups.push(startSoundServer(dir, 'ci_sink'));

  const data = path.join(dir, 'data');
  const child = spawn(program, [], { env: { ...process.env, XDG_DATA_HOME: data }, stdio: 'ignore' });
  cleanups.push(() => child.kill('SIGKILL'));
  await waitFor(() => portOpen(8505), 20000, 'the program to listen on 8505');

  await serve(readmeSnippet());
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--mute-audio'],
  });
  cleanups.push(() => browser.close());
  const page = await browser.newPage();
  await page.goto('http://localhost:3010/');
  await page.click('#start');

  await waitFor(() => programLog(data).includes('Audio capture started'), 20000, 'the capture to start');
  await sleep(300);

  const tone = path.join(dir, 'tone.wav');
  check(spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', tone, 'synth', '3', 'sine', '1000', 'vol', '0.5'])
    .status === 0, 'sox failed');
  const player = spawn('paplay', [tone], { stdio: 'ignore' });
  cleanups.push(() => player.kill('SIGKILL'));

  await waitFor(async () => {
    const text = await page.textContent('#pitch');
    const hz = parseFloat(text);
    return Math.abs(hz - 1000) <= 10 ? text : null;
  }, 10000, 'the page to report 1 kHz');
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
