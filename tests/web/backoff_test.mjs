// reconnecting()'s schedule with a stand-in socket, service and clock: the delay doubles from 0.5 s up
// to 10 s while the program is away, each spread by up to 20 % either way so that many pages do not
// come back in step, and starts again from 0.5 s after a connection that streamed for a minute. Chunks
// from every connection come out of the one stream in order; the end is always reported, and a status
// listener that throws does not stop the stream.
// Usage: node --test backoff_test.mjs

import assert from 'node:assert/strict';
import test from 'node:test';

let now = 0;
Date.now = () => now;
globalThis.setTimeout = (fn, ms) => { now += ms; setImmediate(fn); return 0; };
globalThis.clearTimeout = () => {};

const reported = [];
globalThis.reportError = (error) => reported.push(error.message);

let running = false;
globalThis.fetch = async () => {
  if (!running) throw new TypeError('Failed to fetch');
  return { ok: true, status: 200, text: async () => '0.7.0-a' };
};

// What each next socket does: 'fail' (closes before opening) or the milliseconds it streams.
const plans = [];
let chunkNumber = 0;
globalThis.WebSocket = class {
  constructor() {
    const plan = plans.shift() ?? 'fail';
    setImmediate(() => {
      if (plan === 'fail') return this.onclose?.({ code: 1006, wasClean: false });
      this.onopen();
      this.onmessage({ data: new Int16Array([++chunkNumber]).buffer });
      setImmediate(() => {
        now += plan;
        this.onmessage({ data: new Int16Array([++chunkNumber]).buffer });
        this.onclose?.({ code: 1006, wasClean: false });
      });
    });
  }
  send() {}
  close() { setImmediate(() => this.onclose?.({ code: 1005, wasClean: true })); }
};

const { reconnecting } = await import('../../web/zelvo-murek.js');

function collect(stream) {
  return (async () => {
    const chunks = [];
    for await (const chunk of stream) chunks.push(chunk[0]);
    return chunks;
  })();
}

test('reconnecting backs off from 0.5 s to 10 s, spread by 20 %, and resets after a good minute', async () => {
  plans.push(...Array(7).fill('fail'), 61_000, 1_000);
  const waits = [];
  const states = [];
  const stream = reconnecting({
    sampleRate: 48000,
    onStatus(status) {
      states.push(status.state);
      if (status.state !== 'waiting') return;
      waits.push([status.retryIn, status.reason]);
      if (waits.length === 7) running = true;
      if (waits.length === 9) stream.close();
    },
  });
  const chunks = await collect(stream);
  await new Promise(setImmediate);

  const nominal = [500, 1000, 2000, 4000, 8000, 10000, 10000, 500, 1000];
  const reasons = [...Array(7).fill('not-running'), 'ended', 'ended'];
  assert.deepEqual(waits.map(([, reason]) => reason), reasons);
  waits.forEach(([retryIn], i) => assert.ok(retryIn >= nominal[i] * 0.8 && retryIn <= nominal[i] * 1.2,
    `wait ${i} of ${retryIn} ms, nominal ${nominal[i]} ms`));
  assert.ok(waits.some(([retryIn], i) => retryIn !== nominal[i]), 'no wait was spread');
  assert.deepEqual(chunks, [1, 2, 3, 4]);
  assert.equal(stream.reason, 'closed');
  assert.equal(states.at(-1), 'ended');
  assert.equal(stream.state, 'ended');
});

test('a status listener that throws is reported and the stream goes on', async () => {
  running = true;
  plans.push('fail', 100, 100);
  reported.length = 0;
  let calls = 0;
  const stream = reconnecting({
    sampleRate: 16000,
    onStatus() {
      calls++;
      if (calls === 8) setImmediate(() => stream.close());
      throw new Error(`listener fault ${calls}`);
    },
  });
  const chunks = await collect(stream);
  await new Promise(setImmediate);
  assert.equal(chunks.length, 4);
  assert.equal(stream.reason, 'closed');
  assert.equal(reported.length, calls);
  assert.equal(reported.at(-1), `listener fault ${calls}`);
  assert.equal(stream.state, 'ended');
});

test('rates outside 1 to 384000 samples per second fail at once', () => {
  for (const sampleRate of [0, -48000, 48000.5, 384001, NaN, '48000', undefined])
    assert.throws(() => reconnecting({ sampleRate }), RangeError, `rate ${sampleRate}`);
  for (const sampleRate of [1, 384000]) reconnecting({ sampleRate, signal: AbortSignal.abort() });
});
