// reconnecting()'s schedule with a stand-in socket, service and clock: the delay doubles from 0.5 s up
// to 10 s while the program is away and starts again from 0.5 s after a connection that streamed for a
// minute. Chunks from every connection come out of the one stream in order.
// Usage: node --test backoff_test.mjs

import assert from 'node:assert/strict';
import test from 'node:test';

let now = 0;
Date.now = () => now;
globalThis.setTimeout = (fn, ms) => { now += ms; setImmediate(fn); return 0; };
globalThis.clearTimeout = () => {};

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
      if (plan === 'fail') return this.onclose?.();
      this.onopen();
      this.onmessage({ data: new Int16Array([++chunkNumber]).buffer });
      setImmediate(() => {
        now += plan;
        this.onmessage({ data: new Int16Array([++chunkNumber]).buffer });
        this.onclose?.();
      });
    });
  }
  send() {}
  close() { setImmediate(() => this.onclose?.()); }
};

const { reconnecting } = await import('../../web/zelvo-murek.js');

test('reconnecting backs off from 0.5 s to 10 s and resets after a good minute', async () => {
  plans.push(...Array(7).fill('fail'), 61_000, 1_000);
  const waits = [];
  const stream = reconnecting({
    sampleRate: 48000,
    onStatus(status) {
      if (status.state !== 'waiting') return;
      waits.push([status.retryIn, status.reason]);
      if (waits.length === 7) running = true;
      if (waits.length === 9) stream.close();
    },
  });
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk[0]);

  assert.deepEqual(waits, [
    [500, 'not-running'], [1000, 'not-running'], [2000, 'not-running'], [4000, 'not-running'],
    [8000, 'not-running'], [10000, 'not-running'], [10000, 'not-running'], [500, 'ended'], [1000, 'ended'],
  ]);
  assert.deepEqual(chunks, [1, 2, 3, 4]);
  assert.equal(stream.reason, 'closed');
});
