// Receive the sound this computer plays from the local Zelvo Murek service.
// No dependencies; see zelvo-murek.d.ts for the types.

export const SERVICE_URL = 'http://127.0.0.1:8505';

const PROBE_TIMEOUT_MS = 2000;
const BACKOFF_FIRST_MS = 500;
const BACKOFF_LAST_MS = 10_000;
const GOOD_RUN_MS = 60_000;

const wsUrl = (service) => service.replace(/^http/, 'ws') + '/';

/** Whether the program runs, and its version. Never throws for "not running". */
export async function probe({ service = SERVICE_URL, timeout = PROBE_TIMEOUT_MS, signal } = {}) {
  const absent = { running: false, allowed: false, version: null };
  const options = () => ({
    cache: 'no-store',
    signal: signal ? AbortSignal.any([signal, AbortSignal.timeout(timeout)]) : AbortSignal.timeout(timeout),
  });
  try {
    const answer = await fetch(`${service}/version`, options());
    if (answer.ok) return { running: true, allowed: true, version: await answer.text() };
    return { running: true, allowed: answer.status !== 403, version: null };
  } catch (error) {
    signal?.throwIfAborted();
    if (error.name === 'TimeoutError') return absent;
  }
  // A refused origin gets a 403 without CORS headers, which the browser reports like an unreachable
  // server; an opaque request still reaches the server and succeeds if anything answers.
  try {
    await fetch(`${service}/version`, { ...options(), mode: 'no-cors' });
    return { running: true, allowed: false, version: null };
  } catch {
    signal?.throwIfAborted();
    return absent;
  }
}

// An async queue of chunks that ends once, with a reason.
class Stream {
  #chunks = [];
  #readers = [];
  #settle;
  #onClose;

  constructor(sampleRate, onClose) {
    this.sampleRate = sampleRate;
    this.reason = null;
    this.ended = new Promise((resolve) => { this.#settle = resolve; });
    this.#onClose = onClose;
  }

  push(chunk) {
    if (this.reason) return;
    if (this.#readers.length) this.#readers.shift()({ value: chunk, done: false });
    else this.#chunks.push(chunk);
  }

  end(reason) {
    if (this.reason) return;
    this.reason = reason;
    this.#settle(reason);
    for (const reader of this.#readers.splice(0)) reader({ value: undefined, done: true });
  }

  // The page's own end: chunks not yet read are dropped.
  close() {
    if (this.reason) return;
    this.#chunks.length = 0;
    this.end('closed');
    this.#onClose();
  }

  next() {
    if (this.#chunks.length) return Promise.resolve({ value: this.#chunks.shift(), done: false });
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

function checkRate(sampleRate) {
  if (!Number.isInteger(sampleRate) || sampleRate <= 0) throw new RangeError(`bad sample rate: ${sampleRate}`);
}

/** One streaming connection: an async iterable of Int16Array chunks that ends with a reason. */
export function connect({ sampleRate, signal, service = SERVICE_URL }) {
  checkRate(sampleRate);
  const socket = new WebSocket(wsUrl(service));
  socket.binaryType = 'arraybuffer';
  const stream = new Stream(sampleRate, () => socket.close());

  const onAbort = () => stream.close();
  if (signal?.aborted) onAbort();
  signal?.addEventListener('abort', onAbort, { once: true });

  socket.onopen = () => {
    socket.send(JSON.stringify({ type: 'loopback', sample_rate: sampleRate }));
  };
  socket.onmessage = ({ data }) => {
    if (data instanceof ArrayBuffer) stream.push(new Int16Array(data, 0, data.byteLength >> 1));
  };
  socket.onclose = async () => {
    signal?.removeEventListener('abort', onAbort);
    if (stream.reason) return;
    // The browser hides why a socket failed; the version route tells a stopped program from a refused page.
    const { running, allowed } = await probe({ service });
    stream.end(!running ? 'not-running' : allowed ? 'ended' : 'refused');
  };
  return stream;
}

function sleep(ms, signal) {
  return new Promise((resolve) => {
    const done = () => { clearTimeout(timer); signal?.removeEventListener('abort', done); resolve(); };
    const timer = setTimeout(done, ms);
    signal?.addEventListener('abort', done, { once: true });
  });
}

/**
 * Like connect(), but comes back by itself while the program is stopped or the capture ends.
 * Ends only when the page closes it or the service refuses the page.
 */
export function reconnecting({ sampleRate, signal, service = SERVICE_URL, onStatus = () => {} }) {
  checkRate(sampleRate);
  const stop = new AbortController();
  const stream = new Stream(sampleRate, () => stop.abort());
  const onAbort = () => stream.close();
  if (signal?.aborted) onAbort();
  signal?.addEventListener('abort', onAbort, { once: true });

  (async () => {
    let delay = BACKOFF_FIRST_MS;
    while (!stop.signal.aborted) {
      onStatus({ state: 'connecting' });
      const attempt = connect({ sampleRate, service, signal: stop.signal });
      let firstChunkAt = 0;
      for await (const chunk of attempt) {
        if (!firstChunkAt) {
          firstChunkAt = Date.now();
          onStatus({ state: 'streaming' });
        }
        stream.push(chunk);
      }
      const reason = attempt.reason;
      if (reason === 'closed' || reason === 'refused') {
        stream.end(reason);
        onStatus({ state: 'ended', reason });
        break;
      }
      if (firstChunkAt && Date.now() - firstChunkAt >= GOOD_RUN_MS) delay = BACKOFF_FIRST_MS;
      onStatus({ state: 'waiting', reason, retryIn: delay });
      await sleep(delay, stop.signal);
      delay = Math.min(delay * 2, BACKOFF_LAST_MS);
    }
    signal?.removeEventListener('abort', onAbort);
  })();
  return stream;
}

// The worklet's code, sent as a module of its own (it runs in the audio rendering scope).
function workletModule() {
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
      this.playing = false;
      this.ended = false;
      this.stats = { underruns: 0, dropped: 0, buffered: 0 };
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
      // A buffer that has grown past its limit (clock drift, a burst after a stall) loses its oldest
      // part, no more than that: what stays is the cushion against the next late chunk.
      if (this.level > this.limit) {
        const excess = Math.ceil(this.level - this.limit);
        this.read += excess;
        this.stats.dropped += excess;
      }
      if (!this.playing && this.level >= this.target) this.playing = true;
    }

    process(_inputs, [[out]]) {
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
        this.read += this.step;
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
}

const worklets = new WeakMap();

function loadWorklet(context) {
  if (!worklets.has(context)) {
    const url = URL.createObjectURL(new Blob([`(${workletModule})()`], { type: 'text/javascript' }));
    worklets.set(context, context.audioWorklet.addModule(url).finally(() => URL.revokeObjectURL(url)));
  }
  return worklets.get(context);
}

/**
 * Plays a stream (or any async iterable of Int16Array at stream.sampleRate) through an AudioWorklet.
 * target: seconds buffered before playing starts; limit: most seconds kept (both under 0.25).
 */
export async function player(context, stream, {
  sampleRate = stream.sampleRate, destination = context.destination, target = 0.15, limit = 0.24,
} = {}) {
  checkRate(sampleRate);
  if (!(target > 0 && target < limit && limit < 0.25)) throw new RangeError('need 0 < target < limit < 0.25');
  await loadWorklet(context);
  const node = new AudioWorkletNode(context, 'zelvo-murek-player', {
    numberOfInputs: 0,
    outputChannelCount: [1],
    processorOptions: { inputRate: sampleRate, target, limit },
  });
  const analyser = new AnalyserNode(context, { fftSize: 2048 });
  node.connect(analyser);
  if (destination) analyser.connect(destination);

  const stats = { underruns: 0, dropped: 0, buffered: 0 };
  node.port.onmessage = ({ data }) => Object.assign(stats, data);
  const chunks = stream[Symbol.asyncIterator]();
  let stopped = false;
  const done = (async () => {
    for (let next = await chunks.next(); !next.done && !stopped; next = await chunks.next())
      node.port.postMessage(next.value);
    node.port.postMessage('end');
  })();

  return {
    node,
    analyser,
    stats,
    done,
    // Ends playing and closes the stream.
    stop() {
      stopped = true;
      chunks.return?.();
      node.disconnect();
      analyser.disconnect();
    },
  };
}
