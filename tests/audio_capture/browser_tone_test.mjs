// The README's page snippet in headless Chromium, served from http://localhost:3010, against the
// running program and a private PulseAudio server: a 1 kHz tone played into the sink must show up on
// the page as 1 kHz.
//
// Usage: node browser_tone_test.mjs <program> <README.md>

import { chromium } from 'playwright-core';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const [program, readme] = process.argv.slice(2);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cleanups = [];

function check(condition, message) {
  if (!condition) throw new Error(message);
}

// The html block of the web developers' section.
function readmeSnippet() {
  const text = fs.readFileSync(readme, 'utf8');
  const section = text.slice(text.indexOf('## For web developers: receiving the system sound'));
  const match = section.match(/```html\n([\s\S]*?)```/);
  check(match, 'no html snippet in the README section for web developers');
  return match[1];
}

function startPulseAudio(dir) {
  fs.mkdirSync(path.join(dir, 'pulse'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'state'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'ci.pa'), [
    'load-module module-null-sink sink_name=ci_sink rate=48000 channels=2 norewinds=1',
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${dir}/pulse/native`,
    'set-default-sink ci_sink',
    'set-default-source ci_sink.monitor',
  ].join('\n') + '\n');
  Object.assign(process.env, {
    XDG_RUNTIME_DIR: dir,
    PULSE_STATE_PATH: path.join(dir, 'state'),
    PULSE_SERVER: `unix:${dir}/pulse/native`,
  });
  const started = spawnSync('pulseaudio', ['-D', '-n', '-F', path.join(dir, 'ci.pa'), '--exit-idle-time=-1',
    '--disallow-exit', `--log-target=file:${dir}/pa.log`]);
  check(started.status === 0, `pulseaudio did not start: ${started.stderr}`);
  cleanups.push(() => {
    const pid = Number(fs.readFileSync(path.join(dir, 'pulse', 'pid'), 'utf8'));
    if (pid) process.kill(pid, 'SIGKILL');
  });
}

async function waitForPort(port, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
      socket.on('error', () => resolve(false));
    });
    if (open) return;
    await sleep(100);
  }
  throw new Error(`nothing listens on port ${port}`);
}

async function waitFor(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const value = await predicate();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out waiting for ${what}`);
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
  startPulseAudio(dir);

  const data = path.join(dir, 'data');
  const child = spawn(program, [], { env: { ...process.env, XDG_DATA_HOME: data }, stdio: 'ignore' });
  cleanups.push(() => child.kill('SIGKILL'));
  await waitForPort(8505, 20000);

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

  const log = path.join(data, 'Zelvo', 'Zelvo Murek', 'logs', 'zelvo-murek_rCURRENT.log');
  await waitFor(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('Audio capture started'), 20000,
    'the capture to start');
  await sleep(300);

  const tone = path.join(dir, 'tone.wav');
  check(spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', tone, 'synth', '3', 'sine', '1000', 'vol', '0.5'])
    .status === 0, 'sox failed');
  const player = spawn('paplay', [tone], { stdio: 'ignore' });
  cleanups.push(() => player.kill('SIGKILL'));

  const shown = await waitFor(async () => {
    const text = await page.textContent('#pitch');
    const hz = parseFloat(text);
    return Math.abs(hz - 1000) <= 10 ? text : null;
  }, 10000, 'the page to report 1 kHz');
  console.log(`page reports ${shown}`);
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
