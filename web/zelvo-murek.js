// Receive the sound this computer plays from the local Zelvo Murek service.
// No dependencies; see zelvo-murek.d.ts for the types.

export const SERVICE_URL = 'http://127.0.0.1:8505';

const PROBE_TIMEOUT_MS = 2000;
const BACKOFF_FIRST_MS = 500;
const BACKOFF_LAST_MS = 10_000;
const BACKOFF_SPREAD = 0.2;
const GOOD_RUN_MS = 60_000;
const HIGH_WATER_MARK_S = 2;
const RESUME_TIMEOUT_MS = 2000;
const MAX_RATE = 384_000;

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
  const answer = (running, allowed, version = null, blocked = false) =>
    ({ running, allowed, version, permission: permission(), ...(blocked && { blocked }) });
  if (permission() === 'denied') return answer(false, false, null, true);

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
  try {
    try {
      const reply = await fetch(url, options('cors'));
      if (reply.ok) return answer(true, true, await reply.text());
      return answer(true, reply.status !== 403);
    } catch (error) {
      signal?.throwIfAborted();
      if (deadline.signal.aborted) return answer(false, false);
      // The browser's refusal looks like a stopped program; the permission tells them apart. Still
      // 'prompt' after a failed request means the user dismissed the question: stopped all the same.
      status = (await localNetworkPermission()) ?? status;
      if (permission() === 'denied' || permission() === 'prompt') return answer(false, false, null, true);
    }
    // A refused origin gets a 403 without CORS headers, which the browser reports like an unreachable
    // server; an opaque request still reaches the server and succeeds if anything answers.
    try {
      await fetch(url, options('no-cors'));
      return answer(true, false);
    } catch {
      signal?.throwIfAborted();
      return answer(false, false);
    }
  } finally {
    finished.abort();
    clearTimeout(timer);
  }
}

function checkRate(sampleRate) {
  if (!Number.isInteger(sampleRate) || sampleRate < 1 || sampleRate > MAX_RATE)
    throw new RangeError(`sampleRate must be an integer from 1 to ${MAX_RATE}, not ${sampleRate}`);
}

// An async queue of chunks that ends once, with a reason. Chunks nobody reads are kept up to
// highWaterMark seconds; older ones are dropped.
class Stream {
  #chunks = [];
  #queued = 0;  // samples in #chunks
  #readers = [];
  #limit;
  #settle;
  #onClose;

  constructor(sampleRate, highWaterMark, onClose) {
    if (!(highWaterMark > 0)) throw new RangeError(`highWaterMark must be above 0, not ${highWaterMark}`);
    this.sampleRate = sampleRate;
    this.reason = null;
    this.code = null;
    this.wasClean = null;
    this.received = 0;
    this.dropped = 0;
    this.ended = new Promise((resolve) => { this.#settle = resolve; });
    this.#limit = Math.ceil(highWaterMark * sampleRate);
    this.#onClose = onClose;
  }

  get buffered() { return this.#queued / this.sampleRate; }

  push(chunk) {
    if (this.reason) return;
    this.received += chunk.length / this.sampleRate;
    if (this.#readers.length) {
      this.#readers.shift()({ value: chunk, done: false });
      return;
    }
    this.#chunks.push(chunk);
    this.#queued += chunk.length;
    while (this.#queued > this.#limit && this.#chunks.length > 1) {
      const oldest = this.#chunks.shift();
      this.#queued -= oldest.length;
      this.dropped += oldest.length / this.sampleRate;
    }
  }

  end(reason, close = {}) {
    if (this.reason) return;
    this.reason = reason;
    this.code = close.code ?? null;
    this.wasClean = close.wasClean ?? null;
    this.#settle(reason);
    for (const reader of this.#readers.splice(0)) reader({ value: undefined, done: true });
  }

  // The page's own end: chunks not yet read are dropped.
  close() {
    if (this.reason) return;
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
    if (this.reason) return Promise.resolve({ value: undefined, done: true });
    return new Promise((resolve) => this.#readers.push(resolve));
  }

  // Leaving a for-await loop early closes the stream.
  return() {
    this.close();
    return Promise.resolve({ value: undefined, done: true });
  }

  [Symbol.asyncIterator]() { return this; }
}

function followAbort(signal, stream) {
  const onAbort = () => stream.close();
  if (signal?.aborted) onAbort();
  signal?.addEventListener('abort', onAbort, { once: true });
  return () => signal?.removeEventListener('abort', onAbort);
}

/** One streaming connection: an async iterable of Int16Array chunks that ends with a reason. */
export function connect({ sampleRate, signal, service = SERVICE_URL, highWaterMark = HIGH_WATER_MARK_S }) {
  checkRate(sampleRate);
  let socket = null;
  const stream = new Stream(sampleRate, highWaterMark, () => socket?.close());
  const unfollow = followAbort(signal, stream);
  if (stream.reason) return stream;

  // Why a socket failed is hidden from the page: the version route tells a stopped program from a
  // refused page, and the permission a blocked page from both.
  const explain = async (close) => {
    unfollow();
    if (stream.reason) return;
    const { running, allowed, blocked } = await probe({ service });
    stream.end(blocked ? 'blocked' : !running ? 'not-running' : allowed ? 'ended' : 'refused', close);
  };

  (async () => {
    const status = await localNetworkPermission();
    if (stream.reason) return;
    if (permissionOf(status) === 'denied') return explain({});
    socket = new WebSocket(wsUrl(service));
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => socket.send(JSON.stringify({ type: 'loopback', sample_rate: sampleRate }));
    socket.onmessage = ({ data }) => {
      if (data instanceof ArrayBuffer) stream.push(new Int16Array(data, 0, data.byteLength >> 1));
    };
    socket.onclose = ({ code, wasClean }) => explain({ code, wasClean });
  })();
  return stream;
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

/**
 * Like connect(), but comes back by itself while the program is stopped or the capture ends.
 * Ends when the page closes it, the service refuses the page or the browser blocks it.
 */
export function reconnecting({
  sampleRate, signal, service = SERVICE_URL, highWaterMark = HIGH_WATER_MARK_S, onStatus = () => {},
}) {
  checkRate(sampleRate);
  const stop = new AbortController();
  const stream = new Stream(sampleRate, highWaterMark, () => stop.abort());
  stream.state = 'connecting';
  const report = (status) => {
    stream.state = status.state;
    tell(onStatus, status);
  };
  const unfollow = followAbort(signal, stream);

  (async () => {
    let delay = BACKOFF_FIRST_MS;
    while (!stop.signal.aborted) {
      report({ state: 'connecting' });
      const attempt = connect({ sampleRate, service, signal: stop.signal, highWaterMark });
      let firstChunkAt = 0;
      for await (const chunk of attempt) {
        if (!firstChunkAt) {
          firstChunkAt = Date.now();
          report({ state: 'streaming' });
        }
        stream.push(chunk);
      }
      const reason = attempt.reason;
      if (reason === 'closed' || reason === 'refused' || reason === 'blocked') {
        stream.end(reason, attempt);
        break;
      }
      if (firstChunkAt && Date.now() - firstChunkAt >= GOOD_RUN_MS) delay = BACKOFF_FIRST_MS;
      const retryIn = Math.round(delay * (1 - BACKOFF_SPREAD + 2 * BACKOFF_SPREAD * Math.random()));
      report({ state: 'waiting', reason, retryIn });
      await sleep(retryIn, stop.signal);
      delay = Math.min(delay * 2, BACKOFF_LAST_MS);
    }
    stream.end('closed');
    unfollow();
    report({ state: 'ended', reason: stream.reason });
  })();
  return stream;
}

// The worklet's code as text, so that no bundler rewrites it: it runs in the audio rendering scope.
const WORKLET_SOURCE = `
const MAX_RATE_STEP = 0.01;   // at most 1 % faster or slower than the input
const STEP_PER_SECOND = 0.5;  // 0.5 % per 10 ms that the level is off its aim
const HEADROOM = 0.03;        // seconds kept free below the limit for a chunk that comes early

class ZelvoMurekPlayer extends AudioWorkletProcessor {
  constructor({ processorOptions: { inputRate, target, limit } }) {
    super();
    this.inputRate = inputRate;
    this.step = inputRate / sampleRate;  // input samples per output sample
    this.target = Math.round(target * inputRate);
    this.limit = Math.round(limit * inputRate);
    this.ring = new Float32Array(2 ** Math.ceil(Math.log2(this.limit + inputRate)));
    this.mask = this.ring.length - 1;
    this.read = 0;  // fractional position of the next output sample
    this.write = 0;
    this.aim = Math.max(this.target, this.limit - Math.round(HEADROOM * inputRate));
    this.topLevel = 0;  // the level just after a chunk, smoothed over a few chunks
    this.playing = false;
    this.ended = false;
    this.stats = { underruns: 0, dropped: 0, buffered: 0, rate: 1 };
    this.sinceReport = 0;
    this.port.onmessage = ({ data }) => (data === 'end' ? this.end() : this.add(data));
  }

  // Whatever is buffered still plays, even if it never reached the target.
  end() {
    this.ended = true;
    if (this.level >= 3) this.playing = true;
  }

  get level() { return this.write - this.read; }

  add(chunk) {
    if (chunk.length > this.limit) {
      this.stats.dropped += this.level + chunk.length - this.limit;
      this.read = this.write;
      chunk = chunk.subarray(chunk.length - this.limit);
    }
    for (let i = 0; i < chunk.length; i++) this.ring[(this.write + i) & this.mask] = chunk[i] / 32768;
    this.write += chunk.length;
    // Only a burst (after a stall) passes the limit; the oldest part goes, what stays is the cushion.
    if (this.level > this.limit) {
      const excess = Math.ceil(this.level - this.limit);
      this.read += excess;
      this.stats.dropped += excess;
    }
    this.topLevel += 0.2 * (this.level - this.topLevel);
    if (!this.playing && this.level >= this.target) {
      this.playing = true;
      this.topLevel = this.level;
    }
  }

  // Two clocks never agree: the buffer is held as full as the limit allows (the most cushion against
  // a late chunk) by playing a little faster or slower, too little to hear, instead of cutting.
  adjustRate() {
    const off = (this.topLevel - this.aim) / this.inputRate;
    this.stats.rate = 1 + Math.max(-MAX_RATE_STEP, Math.min(MAX_RATE_STEP, off * STEP_PER_SECOND));
  }

  process(_inputs, [[out]]) {
    if (this.playing) this.adjustRate();
    const step = this.step * this.stats.rate;
    for (let i = 0; i < out.length; i++) {
      if (this.playing && this.level < 3) {
        this.playing = false;
        if (!this.ended) this.stats.underruns++;
      }
      if (!this.playing) { out[i] = 0; continue; }
      // Cubic (Catmull-Rom) interpolation between the samples around the read position.
      const at = Math.floor(this.read);
      const t = this.read - at;
      const { ring, mask } = this;
      const p0 = ring[(at - 1) & mask], p1 = ring[at & mask], p2 = ring[(at + 1) & mask], p3 = ring[(at + 2) & mask];
      out[i] = p1 + 0.5 * t * (p2 - p0 + t * (2 * p0 - 5 * p1 + 4 * p2 - p3 + t * (3 * (p1 - p2) + p3 - p0)));
      this.read += step;
    }
    this.sinceReport += out.length;
    if (this.sinceReport >= sampleRate / 10) {
      this.sinceReport = 0;
      this.stats.buffered = this.level / this.inputRate;
      this.port.postMessage(this.stats);
    }
    return !(this.ended && !this.playing);  // done once the ended stream has played out
  }
}
registerProcessor('zelvo-murek-player', ZelvoMurekPlayer);
`;

const worklets = new WeakMap();

function loadWorklet(context) {
  if (!worklets.has(context)) {
    const url = URL.createObjectURL(new Blob([WORKLET_SOURCE], { type: 'text/javascript' }));
    const loaded = context.audioWorklet.addModule(url).catch((error) => {
      worklets.delete(context);
      throw new Error(`the player's audio worklet did not load (a Content-Security-Policy must allow blob: ` +
        `in script-src): ${error.message}`, { cause: error });
    });
    worklets.set(context, loaded.finally(() => URL.revokeObjectURL(url)));
  }
  return worklets.get(context);
}

// Resolves once the context runs; rejects when it is closed or stays suspended (no user gesture yet).
function running(context) {
  if (context.state === 'running') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      reject(new Error(`the AudioContext ${why}: create or resume it from a user gesture such as a click`));
    };
    const timer = setTimeout(() => fail(`stayed ${context.state} for ${RESUME_TIMEOUT_MS / 1000} s`),
      RESUME_TIMEOUT_MS);
    if (context.state === 'closed') return fail('is closed');
    context.resume().then(() => { clearTimeout(timer); resolve(); }, (error) => fail(`did not resume (${error.message})`));
  });
}

/**
 * Plays a stream (or any async iterable of Int16Array at stream.sampleRate) through an AudioWorklet.
 * The sound goes nowhere unless `destination` names an output: the program captures what the machine
 * plays, speakers included.
 */
export async function player(context, stream, {
  sampleRate = stream.sampleRate, destination = null, target = 0.15, limit = 0.24,
} = {}) {
  checkRate(sampleRate);
  if (!(target > 0 && target < limit && limit <= 60)) throw new RangeError('need 0 < target < limit <= 60 seconds');
  await loadWorklet(context);
  const node = new AudioWorkletNode(context, 'zelvo-murek-player', {
    numberOfInputs: 0,
    outputChannelCount: [1],
    processorOptions: { inputRate: sampleRate, target, limit },
  });
  const analyser = new AnalyserNode(context, { fftSize: 2048 });
  const output = context.createMediaStreamDestination();
  output.channelCount = 1;
  node.connect(analyser);
  analyser.connect(output);
  if (destination) analyser.connect(destination);

  const stats = { underruns: 0, dropped: 0, buffered: 0, rate: 1 };
  node.port.onmessage = ({ data }) => Object.assign(stats, data);
  const chunks = stream[Symbol.asyncIterator]();
  let stopped = false;
  const finish = () => {
    stopped = true;
    chunks.return?.();
    node.disconnect();
    analyser.disconnect();
  };
  const failed = new Promise((_, reject) => {
    node.onprocessorerror = () => reject(new Error('the player\'s audio worklet failed while playing'));
  });
  const feed = async () => {
    await Promise.race([running(context), failed]);
    for (let next = await chunks.next(); !next.done && !stopped; next = await chunks.next())
      node.port.postMessage(next.value);
    node.port.postMessage('end');
  };
  const done = Promise.race([feed(), failed]);
  done.catch(finish);

  return {
    node,
    analyser,
    mediaStream: output.stream,
    stats,
    done,
    // Ends playing and closes the stream.
    stop: finish,
  };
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
      if (answer.running || answer.blocked || until - performance.now() <= 0) return answer;
      await sleep(Math.min(LAUNCH_POLL_MS, until - performance.now()), signal);
      signal?.throwIfAborted();
    }
  } finally {
    close();
  }
}
