// The parts the web module's browser tests run against: a private PulseAudio server with a null sink,
// the real program, a static server on http://localhost:3010 for web/ (test pages under /__test/), and
// headless Chromium (or Firefox, driven over WebDriver BiDi). With `publicOrigin` the same files are also served as https://app.zelvo.app (TLS on
// 127.0.0.1:8443 with a throw-away certificate), a public address to the browser.

import { chromium } from 'playwright-core';
import puppeteer from 'puppeteer-core';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, portOpen, programLog, sleep, startSoundServer, waitFor } from '../support/browser_rig.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webRoot = path.resolve(here, '../../web');

export { check, sleep, waitFor };

export const PUBLIC_ORIGIN = 'https://app.zelvo.app';
// Another public site, which embeds the app's pages in a frame.
const EMBEDDER_HOST = 'embedder.example';
export const EMBEDDER_ORIGIN = `https://${EMBEDDER_HOST}`;
const PUBLIC_PORT = 8443;

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function staticFiles(pages, request, response) {
  const { pathname } = new URL(request.url, 'http://localhost');
  if (pages.has(pathname)) {
    const page = pages.get(pathname);
    const { body, type } = typeof page === 'string' ? { body: page, type: 'text/html' } : page;
    response.writeHead(200, { 'Content-Type': `${type}; charset=utf-8` }).end(body);
    return;
  }
  const file = pathname.startsWith('/__test/')
    ? path.join(here, pathname.slice('/__test/'.length))
    : path.join(webRoot, pathname.endsWith('/') ? `${pathname}index.html` : pathname);
  fs.readFile(file, (error, body) => {
    if (error) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'Content-Type': `${TYPES[path.extname(file)] ?? 'application/octet-stream'}; charset=utf-8` });
    response.end(body);
  });
}

export class Rig {
  #cleanups = [];
  #child = null;
  #sessions = new WeakMap();  // page -> its CDP session
  pages = new Map();  // path -> html, or {body, type}, served before the files

  // options: publicOrigin (serve https://app.zelvo.app too), audible (the browser plays into the
  // private sound server instead of being muted), firefox (Firefox instead of Chromium; its pages
  // answer the calls the tests make alike).
  constructor(program, { publicOrigin = false, audible = false, firefox = false } = {}) {
    this.program = program;
    this.options = { publicOrigin, audible, firefox };
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvo-web-'));
    fs.chmodSync(this.dir, 0o700);
    this.#cleanups.push(() => fs.rmSync(this.dir, { recursive: true, force: true }));
  }

  async start() {
    this.startSoundServer();
    await this.startProgram();
    await this.serve();
    const { publicOrigin, audible, firefox } = this.options;
    if (publicOrigin) await this.servePublic();
    if (firefox) {
      // A public page: app.zelvo.app resolves to this machine and its port 443 is the server's 8443,
      // which Firefox counts as a public address; its own local network gate is on.
      const publicPrefs = {
        'network.dns.forceResolve': '127.0.0.1', 'network.socket.forcePort': `443=${PUBLIC_PORT}`,
        'network.lna.enabled': true, 'network.lna.blocking': true, 'network.lna.websocket.enabled': true,
        'network.lna.address_space.public.override': `127.0.0.1:${PUBLIC_PORT}`,
      };
      this.browser = await puppeteer.launch({
        browser: 'firefox', executablePath: '/usr/bin/firefox-esr', headless: true, acceptInsecureCerts: publicOrigin,
        extraPrefsFirefox: { 'media.autoplay.default': 0, 'media.autoplay.blocking_policy': 0, 'media.volume_scale': '0.0',
          ...(publicOrigin ? publicPrefs : {}) },
      });
      this.#cleanups.push(() => this.browser.close());
      return;
    }
    // The browser inherits the private sound server from this process's environment.
    this.browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      ignoreDefaultArgs: ['--mute-audio', '--disable-back-forward-cache'],
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
        '--disable-component-update', '--no-first-run',
        ...(audible ? [] : ['--mute-audio']),
        '--autoplay-policy=no-user-gesture-required',
        ...(publicOrigin ? [`--host-resolver-rules=MAP app.zelvo.app 127.0.0.1:${PUBLIC_PORT}, MAP ${EMBEDDER_HOST} 127.0.0.1:${PUBLIC_PORT}`,
          `--ip-address-space-overrides=127.0.0.1:${PUBLIC_PORT}=public`, '--ignore-certificate-errors'] : [])],
    });
    this.#cleanups.push(() => this.browser.close());
  }

  startSoundServer() {
    this.stopSoundServer = startSoundServer(this.dir, 'web_sink');
    this.#cleanups.push(() => this.stopSoundServer());
  }

  async startProgram() {
    const child = spawn(this.program, [], {
      env: { ...process.env, XDG_DATA_HOME: path.join(this.dir, 'data') }, stdio: 'ignore',
    });
    this.#child = child;
    this.#cleanups.push(() => child.kill('SIGKILL'));
    await waitFor(() => portOpen(8505), 20000, 'the program to listen on 8505');
  }

  // The program's current log file.
  log() {
    return programLog(path.join(this.dir, 'data'));
  }

  // SIGSTOP holds the program still (the kernel still takes connections); SIGCONT lets it go on.
  signalProgram(signal) {
    this.#child.kill(signal);
  }

  async stopProgram() {
    const child = this.#child;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    await exited;
    await waitFor(async () => !(await portOpen(8505)), 5000, 'port 8505 to close');
  }

  async serve() {
    const server = http.createServer((request, response) => staticFiles(this.pages, request, response));
    await listen(server, 3010);
    this.#cleanups.push(() => server.close());
  }

  async servePublic() {
    const key = path.join(this.dir, 'tls.key'), cert = path.join(this.dir, 'tls.crt');
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
      '-nodes', '-days', '2', '-subj', '/CN=app.zelvo.app', '-addext', 'subjectAltName=DNS:app.zelvo.app',
      '-keyout', key, '-out', cert]);
    check(made.status === 0, `openssl failed: ${made.stderr}`);
    const server = https.createServer({ key: fs.readFileSync(key), cert: fs.readFileSync(cert) },
      (request, response) => staticFiles(this.pages, request, response));
    await listen(server, PUBLIC_PORT);
    this.#cleanups.push(() => server.close());
  }

  // Sets the browser's local network permission of a page's context for `origin`: 'granted',
  // 'denied' or 'prompt' (the user has not answered yet).
  async setLocalNetworkAccess(page, setting, origin = PUBLIC_ORIGIN) {
    if (this.options.firefox) {
      // WebDriver BiDi's permissions.setPermission, for the page's user context.
      await page.browserContext().setPermission(origin, { permission: { name: 'loopback-network' }, state: setting });
      return;
    }
    // The setting lasts as long as the session that made it: one per page, kept open.
    if (!this.#sessions.has(page)) this.#sessions.set(page, await page.context().newCDPSession(page));
    const session = this.#sessions.get(page);
    const { targetInfo } = await session.send('Target.getTargetInfo');
    // Chromium 156 decides requests to 127.0.0.1 by 'loopback-network' (setting the older name
    // 'local-network-access' afterwards would undo it).
    await session.send('Browser.setPermission', {
      permission: { name: 'loopback-network' }, setting, origin, browserContextId: targetInfo.browserContextId,
    });
  }

  // The package's scripts where an app that installed it serves them, under /node_modules/zelvo-murek/.
  servePackage() {
    const { files } = JSON.parse(fs.readFileSync(path.join(webRoot, 'package.json'), 'utf8'));
    for (const file of files.filter((name) => name.endsWith('.js'))) {
      const body = fs.readFileSync(path.join(webRoot, file));
      this.pages.set(`/node_modules/zelvo-murek/${file}`, { body, type: 'text/javascript' });
    }
  }

  // A test page with the module as window.zm; `origin` decides what the service sees.
  async page(origin = 'http://localhost:3010', file = '/__test/page.html') {
    const page = await this.browser.newPage();
    page.on('pageerror', (error) => console.error(`page error: ${error}`));
    await page.goto(`${origin}${file}`);
    if (file.startsWith('/__test/')) await page.waitForFunction(() => window.zm);
    return page;
  }

  // Plays a sine into the sink; resolves when the player has finished.
  playTone(seconds, hz = 1000) {
    const file = path.join(this.dir, `tone-${hz}-${seconds}.wav`);
    if (!fs.existsSync(file)) {
      const made = spawnSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', file, 'synth', String(seconds),
        'sine', String(hz), 'vol', '0.5']);
      check(made.status === 0, `sox failed: ${made.stderr}`);
    }
    const player = spawn('paplay', [file], { stdio: 'ignore' });
    this.#cleanups.push(() => player.kill('SIGKILL'));
    return new Promise((resolve) => player.once('exit', resolve));
  }

  async close() {
    for (const cleanup of this.#cleanups.reverse()) {
      try { await cleanup(); } catch { /* already gone */ }
    }
  }
}

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
}

// Runs one test body with a started rig and exits with its outcome.
export async function runTest(body, options) {
  const rig = new Rig(process.argv[2], options);
  let status = 0;
  try {
    await rig.start();
    await body(rig, process.argv.slice(3));
  } catch (error) {
    console.error(error);
    status = 1;
  }
  await rig.close();
  process.exit(status);
}
