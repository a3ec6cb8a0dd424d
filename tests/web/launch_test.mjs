// launch() from a click on a public https page: Chromium hands zelvo-murek://start to the system
// (xdg-open, as on a Linux desktop) once the site may open the link, the system's handler runs, and
// launch() resolves with the program's answer as soon as the program listens; a reconnecting()
// stream waiting for the program picks it up. Without a program, or where the browser's question is
// still open (the user did not say yes), launch() resolves {running: false} after its time-out. The
// demo shows its "Start Zelvo Murek" button while the program is not running.
// Usage: node launch_test.mjs <program>

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { check, PUBLIC_ORIGIN, Rig, sleep, waitFor } from './rig.mjs';

const LOCAL_ORIGIN = 'http://localhost:3010';
const rig = new Rig(process.argv[2], { publicOrigin: true });
const cleanups = [];
let status = 0;

// xdg-open needs a display to look for a link's handler.
async function startDisplay() {
  const file = path.join(rig.dir, 'display');
  const fd = fs.openSync(file, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', String(3), '-screen', '0', '640x480x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', fd] });
  fs.closeSync(fd);
  cleanups.push(() => xvfb.kill());
  await waitFor(() => fs.readFileSync(file, 'utf8').trim(), 10000, 'Xvfb to start');
  return `:${fs.readFileSync(file, 'utf8').trim()}`;
}

// A private desktop: the link's handler is a script that notes each link it is given.
function desktopHome() {
  const home = path.join(rig.dir, 'home');
  const applications = path.join(home, '.local/share/applications');
  fs.mkdirSync(applications, { recursive: true });
  const handler = path.join(home, 'handler');
  fs.writeFileSync(handler, `#!/bin/sh\necho "$1" >> '${path.join(home, 'links')}'\n`, { mode: 0o755 });
  fs.writeFileSync(path.join(applications, 'zelvo-murek.desktop'), ['[Desktop Entry]', 'Type=Application',
    'Name=Zelvo Murek', `Exec=${handler} %u`, 'MimeType=x-scheme-handler/zelvo-murek;', ''].join('\n'));
  fs.writeFileSync(path.join(applications, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/zelvo-murek=zelvo-murek.desktop\n');
  return home;
}

const links = (home) => {
  try {
    return fs.readFileSync(path.join(home, 'links'), 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
};

try {
  rig.startSoundServer();
  await rig.serve();
  await rig.servePublic();
  const display = await startDisplay();
  const home = desktopHome();
  // The answer "Always allow app.zelvo.app to open links of this type" to Chromium's question, as
  // the user gave it before; the local page has no answer, so its question stays open.
  const profile = path.join(rig.dir, 'profile');
  fs.mkdirSync(path.join(profile, 'Default'), { recursive: true });
  fs.writeFileSync(path.join(profile, 'Default/Preferences'), JSON.stringify({
    protocol_handler: { allowed_origin_protocol_pairs: { [PUBLIC_ORIGIN]: { 'zelvo-murek': true } } },
  }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local/share'),
      XDG_CONFIG_HOME: path.join(home, '.config'), DISPLAY: display },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--no-first-run', '--mute-audio',
      '--host-resolver-rules=MAP app.zelvo.app 127.0.0.1:8443',
      '--ip-address-space-overrides=127.0.0.1:8443=public', '--ignore-certificate-errors'],
  });
  cleanups.push(() => context.close());
  rig.browser = context;

  // A page with a button that calls launch() and keeps its outcome, and any unhandled rejection.
  const launchPage = async (origin, options) => {
    const page = await rig.page(origin);
    if (origin === PUBLIC_ORIGIN) await rig.setLocalNetworkAccess(page, 'granted');
    await page.evaluate((options) => {
      window.unhandled = [];
      addEventListener('unhandledrejection', ({ reason }) => unhandled.push(String(reason)));
      const button = document.body.appendChild(document.createElement('button'));
      button.id = 'launch';
      button.onclick = () => {
        const started = performance.now();
        window.outcome = zm.launch(options).then(
          (answer) => ({ answer, ms: performance.now() - started }),
          (error) => ({ error: String(error), ms: performance.now() - started }));
      };
    }, options);
    return page;
  };
  const outcome = (page) => page.evaluate(() => window.outcome);

  // 1. The program starts shortly after the link is handed over; the stream already waiting for it
  //    comes back, and the page sees no second program start.
  const page = await launchPage(PUBLIC_ORIGIN, {});
  await page.evaluate(() => {
    window.statuses = [];
    window.rec = record(zm.reconnecting({ sampleRate: 16000, onStatus: (s) => statuses.push(s.state) }));
  });
  await waitFor(() => page.evaluate(() => statuses.includes('waiting')), 10000, 'reconnecting() to wait');
  await page.click('#launch');
  await waitFor(() => links(home).length > 0, 10000, 'the system to hand the link to its handler');
  check(links(home)[0] === 'zelvo-murek://start', `the handler was given ${links(home)}`);
  await sleep(1000);
  await rig.startProgram();
  const started = await outcome(page);
  check(started.answer?.running === true && started.answer.allowed === true && /^\d+\.\d+\.\d+-a$/.test(started.answer.version),
    `launch() with the program started: ${JSON.stringify(started)}`);
  check(started.ms < 15000, `launch() took ${started.ms} ms`);
  await waitFor(() => page.evaluate(() => rec.chunks.length > 0), 15000, 'reconnecting() to stream after the start');
  // A launch() while it runs answers at once.
  await page.click('#launch');
  const again = await outcome(page);
  check(again.answer?.running === true && again.ms < 2000, `a second launch(): ${JSON.stringify(again)}`);
  await page.evaluate(() => rec.stream.close());
  await rig.stopProgram();

  // 2. No program: the link reaches the handler, nothing answers, {running: false} after the time-out.
  const before = links(home).length;
  const none = await launchPage(PUBLIC_ORIGIN, { timeout: 2000 });
  await none.click('#launch');
  const missing = await outcome(none);
  check(missing.answer?.running === false && !missing.answer.blocked && missing.ms >= 2000 && missing.ms < 4500,
    `launch() without a program: ${JSON.stringify(missing)}`);
  check(links(home).length > before, 'the second page\'s link did not reach the handler');

  // 3. The browser's question unanswered (the local page may not open links yet): nothing is started.
  const asked = links(home).length;
  const local = await launchPage(LOCAL_ORIGIN, { timeout: 2000 });
  await local.click('#launch');
  const declined = await outcome(local);
  check(declined.answer?.running === false && declined.ms >= 2000 && declined.ms < 4500,
    `launch() with the question open: ${JSON.stringify(declined)}`);
  await sleep(500);
  check(links(home).length === asked, 'a link the user did not allow reached the handler');

  // 4. An abort rejects with the signal's reason, at once.
  const aborted = await local.evaluate(async () => {
    const controller = new AbortController();
    const launched = zm.launch({ signal: controller.signal });
    setTimeout(() => controller.abort(new Error('left the page')), 300);
    return launched.then(() => 'resolved', (error) => error.message);
  });
  check(aborted === 'left the page', `an aborted launch(): ${aborted}`);

  // 5. The demo offers the button while the program is not running, and only then.
  const demo = await rig.browser.newPage();
  await demo.goto(`${LOCAL_ORIGIN}/demo/`);
  const button = demo.getByRole('button', { name: 'Start Zelvo Murek' });
  await waitFor(() => button.isVisible(), 10000, 'the demo to offer "Start Zelvo Murek"');
  await rig.startProgram();
  await waitFor(async () => !(await button.isVisible()), 10000, 'the demo to hide "Start Zelvo Murek"');

  for (const p of [page, none, local]) {
    const unhandled = await p.evaluate(() => unhandled);
    check(unhandled.length === 0, `unhandled rejections: ${unhandled}`);
  }
} catch (error) {
  console.error(error);
  status = 1;
}
for (const cleanup of cleanups.reverse()) {
  try { await cleanup(); } catch { /* gone already */ }
}
await rig.close();
process.exit(status);
