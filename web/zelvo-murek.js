// Receive the sound this computer plays from the local Zelvo Murek service.
// No dependencies; see zelvo-murek.d.ts for the types.

import { workletSource } from './zelvo-murek-worklet-source.js';

export const SERVICE_URL = 'http://127.0.0.1:8505';

const PROBE_TIMEOUT_MS = 2000;
const BACKOFF_FIRST_MS = 500;
const BACKOFF_LAST_MS = 10_000;
const BACKOFF_SPREAD = 0.2;
const GOOD_RUN_MS = 60_000;
const HIGH_WATER_MARK_S = 2;
const RESUME_TIMEOUT_MS = 2000;
const MAX_RATE = 384_000;
const CONNECT_TIMEOUT_MS = 5000;

const baseUrl = (service) => service.replace(/\/+$/, '');
const wsUrl = (service) => baseUrl(service).replace(/^http/, 'ws') + '/';

// Pages served from this machine's own address are never asked.
function onLoopback() {
  const host = globalThis.location?.hostname ?? '';
  return host === 'localhost' || host.endsWith('.localhost') || /^127\./.test(host) || host === '[::1]';
}

// The browser's permission for a public page to reach this machine, under its current name or the
// earlier one. Browsers without it let the page through as before.
const permissionOf = (status) => (!status ? 'unsupported' : onLoopback() ? 'granted' : status.state);

async function localNetworkPermission() {
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return await navigator.permissions.query({ name });
    } catch { /* not this name, or no permissions API */ }
  }
  return null;
}

function untilDecided(status, signal) {
  return new Promise((resolve, reject) => {
    const done = () => {
      status.removeEventListener('change', onChange);
      signal?.removeEventListener('abort', onAbort);
    };
    const onChange = () => { if (status.state !== 'prompt') { done(); resolve(); } };
    const onAbort = () => { done(); reject(signal.reason); };
    status.addEventListener('change', onChange);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

/** Whether the program runs and may be reached, and its version. Never throws for "not running". */
export async function probe({ service = SERVICE_URL, timeout = PROBE_TIMEOUT_MS, signal } = {}) {
  signal?.throwIfAborted();
  const url = `${baseUrl(service)}/version`;
  let status = await localNetworkPermission();
  const permission = () => permissionOf(status);
  const answer = (running, allowed, version = null, kept) =>
    ({ running, allowed, version, permission: permission(), ...(kept && { [kept]: true }) });
  if (permission() === 'denied') return answer(false, false, null, 'blocked');

  // A Content-Security-Policy without the service in connect-src fails the request like a stopped
  // program; only the violation the browser reports to the page tells them apart.
  let violated = false;
  const onViolation = (event) => { violated ||= event.blockedURI.startsWith(baseUrl(service)); };
  globalThis.document?.addEventListener('securitypolicyviolation', onViolation);

  // While the browser asks the user, the request waits for the answer: only then does the time-out run.
  const deadline = new AbortController();
  const finished = new AbortController();
  let timer = 0;
  const startClock = () => { timer = setTimeout(() => deadline.abort(), timeout); };
  if (permission() === 'prompt') untilDecided(status, finished.signal).then(startClock, () => {});
  else startClock();
  const options = (mode) => ({
    cache: 'no-store', mode, signal: signal ? AbortSignal.any([signal, deadline.signal]) : deadline.signal,
  });
  const readable = async () => {
    const reply = await fetch(url, options('cors'));
    return reply.ok ? answer(true, true, await reply.text()) : answer(true, reply.status !== 403);
  };
  try {
    try {
      return await readable();
    } catch (error) {
      signal?.throwIfAborted();
      if (deadline.signal.aborted) return answer(false, false);
      await sleep(0);  // the violation's report comes as a task of its own
      if (violated) return answer(false, false, null, 'csp');
      // The browser's refusal looks like a stopped program; the permission tells them apart. Still
      // 'prompt' after a failed request means the user dismissed the question: stopped all the same.
      status = (await localNetworkPermission()) ?? status;
      if (permission() === 'denied' || permission() === 'prompt') return answer(false, false, null, 'blocked');
    }
    // A refused origin gets a 403 without CORS headers, which the browser reports like an unreachable
    // server; an opaque request still reaches the server and succeeds if anything answers.
    try {
      await fetch(url, options('no-cors'));
    } catch {
      signal?.throwIfAborted();
      return answer(false, false);
    }
    // The program may have come up between the two requests (launch() polls while it starts): only a
    // second failure of the readable request says that it refuses this page.
    try {
      return await readable();
    } catch {
      signal?.throwIfAborted();
      return answer(true, false);
    }
  } finally {
    finished.abort();
    clearTimeout(timer);
    globalThis.document?.removeEventListener('securitypolicyviolation', onViolation);
  }
}

// Errors a page can tell apart by name, as the browser's own.
const fault = (message, name) => new DOMException(message, name);

function checkRate(sampleRate) {
  if (!Number.isInteger(sampleRate) || sampleRate < 1 || sampleRate > MAX_RATE)
    throw new RangeError(`sampleRate must be an integer from 1 to ${MAX_RATE}, not ${sampleRate}`);
}

function socketUrl(service) {
  let url = null;
  try {
    url = new URL(wsUrl(String(service)));
  } catch { /* not an address */ }
  if (!url || !/^wss?:$/.test(url.protocol))
    throw fault(`service must be an http:// or ws:// address, not ${service}`, 'SyntaxError');
  return url.href;
}

// An async queue of chunks that ends once, with a reason. Chunks nobody reads are kept up to
// highWaterMark seconds; older ones are dropped. One reader: a second iterator would take every
// other chunk, so it is refused, as by a locked ReadableStream.
class Stream {
  #chunks = [];
  #queued = 0;  // samples in #chunks
  #readers = [];
  #locked = false;
  #limit;
  #settle;
  #onClose;
  #rate;
  #ended;
  #reason = null;
  #code = null;
  #wasClean = null;
  #received = 0;
  #dropped = 0;

  constructor(sampleRate, highWaterMark, onClose) {
    if (!(highWaterMark > 0)) throw new RangeError(`highWaterMark must be above 0, not ${highWaterMark}`);
    this.#rate = sampleRate;
    this.#ended = new Promise((resolve) => { this.#settle = resolve; });
    this.#limit = Math.ceil(highWaterMark * sampleRate);
    this.#onClose = onClose;
  }

  get sampleRate() { return this.#rate; }
  get reason() { return this.#reason; }
  get ended() { return this.#ended; }
  get code() { return this.#code; }
  get wasClean() { return this.#wasClean; }
  get received() { return this.#received; }
  get dropped() { return this.#dropped; }
  get buffered() { return this.#queued / this.#rate; }
  get locked() { return this.#locked; }

  push(chunk) {
    if (this.#reason) return;
    this.#received += chunk.length / this.#rate;
    if (this.#readers.length) {
      this.#readers.shift()({ value: chunk, done: false });
      return;
    }
    this.#chunks.push(chunk);
    this.#queued += chunk.length;
    while (this.#queued > this.#limit && this.#chunks.length > 1) {
      const oldest = this.#chunks.shift();
      this.#queued -= oldest.length;
      this.#dropped += oldest.length / this.#rate;
    }
  }

  // The socket's close code, also when it comes after the end (the page's close() is at once).
  socketClosed({ code = this.#code, wasClean = this.#wasClean }) {
    this.#code = code;
    this.#wasClean = wasClean;
  }

  end(reason, close = {}) {
    if (this.#reason) return;
    this.#reason = reason;
    this.socketClosed(close);
    this.#settle(reason);
    for (const reader of this.#readers.splice(0)) reader({ value: undefined, done: true });
  }

  // The page's own end: chunks not yet read are dropped.
  close() {
    if (this.#reason) return;
    this.#chunks.length = 0;
    this.#queued = 0;
    this.end('closed');
    this.#onClose();
  }

  next() {
    if (this.#chunks.length) {
      const chunk = this.#chunks.shift();
      this.#queued -= chunk.length;
      return Promise.resolve({ value: chunk, done: false });
    }
    if (this.#reason) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve) => this.#readers.push(resolve));
  }

  // Leaving a for-await loop early closes the stream.
  return() {
    this.close();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator]() {
    if (this.#locked) throw new TypeError('this stream is already being read: one loop or one player per stream');
    this.#locked = true;
    return this;
  }
}

function followAbort(signal, stream) {
  const onAbort = () => stream.close();
  if (signal?.aborted) onAbort();
  signal?.addEventListener('abort', onAbort, { once: true });
  return () => signal?.removeEventListener('abort', onAbort);
}

// A page in the back/forward cache or a frozen tab keeps no socket open at the program.
function onSuspend(callback) {
  if (typeof document === 'undefined') return () => {};
  const onHide = (event) => { if (event.persisted) callback(); };
  addEventListener('pagehide', onHide);
  document.addEventListener('freeze', callback);
  return () => {
    removeEventListener('pagehide', onHide);
    document.removeEventListener('freeze', callback);
  };
}

function awake(signal) {
  return new Promise((resolve) => {
    const done = () => {
      removeEventListener('pageshow', done);
      document.removeEventListener('resume', done);
      signal.removeEventListener('abort', done);
      resolve();
    };
    addEventListener('pageshow', done);
    document.addEventListener('resume', done);
    signal.addEventListener('abort', done);
  });
}

function open({ sampleRate, application, signal, service = SERVICE_URL, highWaterMark = HIGH_WATER_MARK_S },
  onSocketClosed) {
  checkRate(sampleRate);
  if (application !== undefined && typeof application !== 'string')
    throw new TypeError(`application must be an id from applications(), not ${application}`);
  // A program without this feature refuses the request instead of sending the whole mix.
  const request = application === undefined
    ? { type: 'loopback', sample_rate: sampleRate }
    : { type: 'application', sample_rate: sampleRate, application };
  const url = socketUrl(service);
  let socket = null, timer = 0, opened = false, unfollow = () => {}, unsuspend = () => {};
  const over = new AbortController();  // the stream's end, for what waits on the way
  const finish = (reason, close) => {
    unfollow();
    unsuspend();
    over.abort();
    clearTimeout(timer);
    stream.end(reason, close);
    socket?.close();
  };
  const stream = new Stream(sampleRate, highWaterMark, () => finish('closed'));
  unfollow = followAbort(signal, stream);
  if (stream.reason) return stream;
  unsuspend = onSuspend(() => finish('suspended'));

  // Why a socket failed is hidden from the page: the version route tells a stopped program from a
  // refused page (or one the service has no room for), and the permission a blocked page from both.
  const explain = async (close) => {
    if (stream.reason) return;
    const { running, allowed, blocked } = await probe({ service, signal: over.signal }).catch(() => ({}));
    finish(blocked ? 'blocked' : !running ? 'not-running' : opened ? 'ended' : allowed ? 'busy' : 'refused', close);
  };

  (async () => {
    const status = await localNetworkPermission();
    if (stream.reason) return;
    if (permissionOf(status) === 'denied') return explain({});
    try {
      socket = new WebSocket(url);
    } catch {
      return finish('csp');  // Firefox refuses an address connect-src does not allow at once
    }
    // A program that takes the connection and never answers (stopped, hung) is not running. While
    // the browser asks the user for the permission, the clock waits.
    const startClock = () => {
      if (!opened) timer = setTimeout(() => opened || finish('not-running'), CONNECT_TIMEOUT_MS);
    };
    if (permissionOf(status) === 'prompt') untilDecided(status, over.signal).then(startClock, () => {});
    else startClock();
    let closed = false;
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => {
      opened = true;
      clearTimeout(timer);
      socket.send(JSON.stringify(request));
    };
    socket.onmessage = ({ data }) => {
      if (data instanceof ArrayBuffer) stream.push(new Int16Array(data, 0, data.byteLength >> 1));
    };
    // A close follows every error, except where connect-src blocks the address (Chromium).
    socket.onerror = () => setTimeout(() => closed || finish('csp'), 100);
    socket.onclose = (event) => {
      closed = true;
      clearTimeout(timer);
      stream.socketClosed(event);
      onSocketClosed?.(event);
      explain(event);
    };
  })();
  return stream;
}

/** One streaming connection: an async iterable of Int16Array chunks that ends with a reason. */
export function connect(options) {
  return open(options);
}

/**
 * The programs of this computer's user that have sound open now: [{ id, name, playing }]. Rejects with
 * NotSupportedError where the program cannot list them (an older version, a system without it),
 * NotAllowedError where the page may not reach the program, NetworkError where it does not run.
 */
export async function applications({ service = SERVICE_URL, signal } = {}) {
  signal?.throwIfAborted();
  let reply = null;
  try {
    reply = await fetch(`${baseUrl(service)}/applications`, { cache: 'no-store', signal });
  } catch {
    signal?.throwIfAborted();
  }
  if (reply?.ok) return (await reply.json()).applications;
  if (reply) throw fault(`Zelvo Murek could not list applications (${reply.status})`, 'OperationError');
  // Refusals come without CORS headers, so the page sees no status: the version route tells why.
  const { running, allowed } = await probe({ service, signal });
  if (running && allowed) throw fault('This Zelvo Murek cannot list applications', 'NotSupportedError');
  if (running) throw fault('This page may not reach Zelvo Murek', 'NotAllowedError');
  throw fault('Zelvo Murek is not running', 'NetworkError');
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const done = () => { clearTimeout(timer); signal?.removeEventListener('abort', done); resolve(); };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done, { once: true });
  });
}

// A status listener's fault is the page's to see, not a reason to stop streaming.
function tell(listener, status) {
  try {
    listener(status);
  } catch (error) {
    if (typeof reportError === 'function') reportError(error);
    else setTimeout(() => { throw error; });
  }
}

const FINAL_REASONS = ['closed', 'refused', 'blocked', 'csp'];

/**
 * Like connect(), but comes back by itself while the program is stopped, busy or the capture ends,
 * and once the page is back from the back/forward cache or a freeze.
 * Ends when the page closes it, the service refuses the page or the browser blocks it.
 */
export function reconnecting({
  sampleRate, application, signal, service = SERVICE_URL, highWaterMark = HIGH_WATER_MARK_S, onStatus = () => {},
}) {
  checkRate(sampleRate);
  // An id names one run of a program: coming back to it after its end would only be refused.
  if (application !== undefined) throw new TypeError('reconnecting() streams the whole mix; use connect() for one application');
  socketUrl(service);
  const stop = new AbortController();
  const stream = new Stream(sampleRate, highWaterMark, () => stop.abort());
  let state = 'connecting';
  Object.defineProperty(stream, 'state', { get: () => state, enumerable: true });
  const status = (news) => {
    state = news.state;
    tell(onStatus, news);
  };
  const unfollow = followAbort(signal, stream);

  (async () => {
    let delay = BACKOFF_FIRST_MS;
    while (!stop.signal.aborted) {
      status({ state: 'connecting' });
      const attempt = open({ sampleRate, service, signal: stop.signal, highWaterMark },
        (close) => stream.reason && stream.socketClosed(close));
      let firstChunkAt = 0;
      for await (const chunk of attempt) {
        if (!firstChunkAt) {
          firstChunkAt = Date.now();
          status({ state: 'streaming' });
        }
        stream.push(chunk);
      }
      const reason = attempt.reason;
      if (FINAL_REASONS.includes(reason)) {
        stream.end(reason, attempt);
        break;
      }
      if (reason === 'suspended') {
        status({ state: 'waiting', reason, retryIn: 0 });
        await awake(stop.signal);
        delay = BACKOFF_FIRST_MS;
        continue;
      }
      if (firstChunkAt && Date.now() - firstChunkAt >= GOOD_RUN_MS) delay = BACKOFF_FIRST_MS;
      const retryIn = Math.round(delay * (1 - BACKOFF_SPREAD + 2 * BACKOFF_SPREAD * Math.random()));
      status({ state: 'waiting', reason, retryIn });
      await sleep(retryIn, stop.signal);
      delay = Math.min(delay * 2, BACKOFF_LAST_MS);
    }
    stream.end('closed');
    unfollow();
    status({ state: 'ended', reason: stream.reason });
  })();
  return stream;
}

const worklets = new WeakMap();

// The worklet's file beside this module. A bundle made for browsers before import.meta (esbuild
// empties it there) or run as a classic script finds its own address in a stack trace instead.
function workletFile() {
  try {
    return new URL('./zelvo-murek-worklet.js', import.meta.url).href;
  } catch { /* no import.meta.url */ }
  const script = new Error().stack?.match(/(?:https?|file):\/\/[^\s()]+?(?=:\d+:\d+\)?$)/m)?.[0];
  return script && new URL('./zelvo-murek-worklet.js', script).href;
}

// The worklet's own file (bundlers copy it), which a strict Content-Security-Policy allows like the
// module itself; its text from a blob: URL where that file is not to be found.
function loadWorklet(context) {
  if (!worklets.has(context)) {
    const add = (url) => context.audioWorklet.addModule(url);
    const fromBlob = () => {
      const url = URL.createObjectURL(new Blob([workletSource], { type: 'text/javascript' }));
      return add(url).finally(() => URL.revokeObjectURL(url));
    };
    const file = workletFile();
    const loaded = (file ? add(file).catch(fromBlob) : fromBlob()).catch((error) => {
      worklets.delete(context);
      throw fault(`the player's audio worklet did not load: serve zelvo-murek-worklet.js beside the module ` +
        `(a Content-Security-Policy's script-src must allow both) or allow blob: in script-src (${error.message})`,
      'SecurityError');
    });
    worklets.set(context, loaded);
  }
  return worklets.get(context);
}

// Resolves once the context runs; rejects when it is closed or stays suspended (no user gesture yet).
function running(context) {
  if (context.state === 'running') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const fail = (message, name) => {
      clearTimeout(timer);
      reject(fault(`the AudioContext ${message}`, name));
    };
    const timer = setTimeout(() => fail(`stayed ${context.state} for ${RESUME_TIMEOUT_MS / 1000} s: create or ` +
      'resume it from a user gesture such as a click', 'NotAllowedError'), RESUME_TIMEOUT_MS);
    if (context.state === 'closed') return fail('is closed', 'InvalidStateError');
    context.resume().then(() => { clearTimeout(timer); resolve(); },
      (error) => fail(`did not resume (${error.message})`, error.name === 'InvalidStateError' ? error.name : 'NotAllowedError'));
  });
}

const closedContext = () => fault('the AudioContext is closed', 'InvalidStateError');
const workletFailed = (when, cause) =>
  fault(`the player's audio worklet failed ${when}${cause?.message ? ` (${cause.message})` : ''}`, 'OperationError');

/**
 * Plays a stream (or any async iterable of Int16Array at stream.sampleRate) through an AudioWorklet.
 * The sound goes nowhere unless `destination` names an output: the program captures what the machine
 * plays, speakers included. When it rejects, the stream is closed.
 */
export async function player(context, stream, options = {}) {
  // A stream another reader holds stays theirs.
  const chunks = stream[Symbol.asyncIterator]();
  let stopped = false, node = null, analyser = null, output = null, unwatch = () => {};
  const finish = () => {
    stopped = true;
    chunks.return?.();
    unwatch();
    node?.disconnect();
    analyser?.disconnect();
    // A live track would keep the page out of the back/forward cache.
    for (const track of output?.stream.getTracks() ?? []) track.stop();
  };
  try {
    const {
      sampleRate = stream.sampleRate, destination = null, target = 0.15, limit = 0.24, signal,
    } = options;
    checkRate(sampleRate);
    if (!(target > 0 && target < limit && limit <= 60)) throw new RangeError('need 0 < target < limit <= 60 seconds');
    signal?.throwIfAborted();
    if (context.state === 'closed') throw closedContext();
    const aborted = new Promise((_, reject) => signal?.addEventListener('abort', () => reject(signal.reason)));
    await Promise.race([loadWorklet(context), aborted]);
    if (context.state === 'closed') throw closedContext();
    try {
      node = new AudioWorkletNode(context, 'zelvo-murek-player', {
        numberOfInputs: 0,
        outputChannelCount: [1],
        processorOptions: { inputRate: sampleRate, target, limit },
      });
    } catch (error) {
      // The worklet loaded but did not register the player: it threw as it was evaluated.
      throw context.state === 'closed' ? closedContext() : workletFailed('to start', error);
    }
    analyser = new AnalyserNode(context, { fftSize: 2048 });
    output = context.createMediaStreamDestination();
    output.channelCount = 1;
    node.connect(analyser);
    analyser.connect(output);
    if (destination) analyser.connect(destination);

    const stats = { underruns: 0, dropped: 0, buffered: 0, rate: 1 };
    let built = false, onBuilt;
    const ready = new Promise((resolve) => { onBuilt = resolve; });
    node.port.onmessage = ({ data }) => {
      built = true;
      Object.assign(stats, data);
      onBuilt();
    };
    const failed = new Promise((_, reject) => {
      node.onprocessorerror = (event) => reject(workletFailed(built ? 'while playing' : 'to start', event));
      const onState = () => { if (context.state === 'closed') reject(closedContext()); };
      context.addEventListener('statechange', onState);
      const onAbort = () => finish();
      signal?.addEventListener('abort', onAbort);
      unwatch = () => {
        context.removeEventListener('statechange', onState);
        signal?.removeEventListener('abort', onAbort);
      };
    });
    const started = running(context);
    // The audio thread reports the processor built (Chromium and Firefox do so while the context is
    // suspended too): one that cannot be built fails the call instead of playing nothing.
    await Promise.race([ready, failed, aborted, started.then(() => ready)]);
    const feed = async () => {
      await Promise.race([started, failed]);
      for (let next = await chunks.next(); !next.done && !stopped; next = await chunks.next())
        node.port.postMessage(next.value);
      node.port.postMessage('end');
      unwatch();
    };
    const settled = Promise.race([feed(), failed]);
    settled.catch(finish);

    return Object.freeze({
      node,
      analyser,
      mediaStream: output.stream,
      stats,
      // The page's own promise: a rejection it ignores reaches the console.
      done: settled.then(() => {}),
      // Ends playing and closes the stream.
      stop: finish,
    });
  } catch (error) {
    finish();
    throw error;
  }
}

// Starting the program from the page: the program registers this link on installation, and the
// browser hands it to the system once the user allows it (Chrome asks "Open Zelvo Murek?").
const LAUNCH_URL = 'zelvo-murek://start';
const LAUNCH_TIMEOUT_MS = 15_000;
const LAUNCH_POLL_MS = 250;

// Opened in a hidden frame: where nothing handles the link, the frame shows an error and the page
// stays (a top-level navigation would replace the page in some browsers).
function openLink(url) {
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = url;
  (document.body ?? document.documentElement).append(frame);
  return () => frame.remove();
}

/**
 * Asks the system to start the program (call it from a click) and probes until the program answers
 * or `timeout` passes. Resolves with the last probe's answer: a declined question or a machine
 * without the program is `{running: false}`, not an error.
 */
export async function launch({ signal, timeout = LAUNCH_TIMEOUT_MS, service = SERVICE_URL } = {}) {
  signal?.throwIfAborted();
  const close = openLink(LAUNCH_URL);
  const until = performance.now() + timeout;
  try {
    for (;;) {
      const left = until - performance.now();
      const answer = await probe({ service, signal, timeout: Math.max(1, Math.min(left, PROBE_TIMEOUT_MS)) });
      // A blocked page cannot tell a started program, and waiting does not change the user's answer.
      if (answer.running || answer.blocked || answer.csp || until - performance.now() <= 0) return answer;
      await sleep(Math.min(LAUNCH_POLL_MS, until - performance.now()), signal);
      signal?.throwIfAborted();
    }
  } finally {
    close();
  }
}
