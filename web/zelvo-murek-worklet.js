// The player's audio worklet: a jitter buffer that converts the stream's rate to the context's. The
// module loads this file into the audio rendering scope, or, where a bundle left it behind, the same
// text from a blob: URL (zelvo-murek-worklet-source.js, which build.mjs makes from this file).

const MOST_OFF = 0.01;    // at most 1 % faster or slower than the input, for a clock that far off
const GLIDE = 0.001;      // the rate moves at most 0.1 % a second: a change too slow to hear
const GAIN = 0.25;        // rate change per second of cushion off its aim (4 ms: 0.1 %)
const SMOOTHING = 0.05;   // weight of one arrival in the cushion's level (about the last 20)
const HEADROOM = 0.03;    // seconds kept free below the limit for a chunk that comes early
const SECTIONS = 4;       // an 8th-order Butterworth low-pass before a lower output rate
const CUTOFF = 0.4;       // of the output rate

// Biquad sections (cookbook form, bilinear transform) whose product is a Butterworth low-pass.
function lowPass(ratio) {
  const w = 2 * Math.PI * ratio, cos = Math.cos(w), sin = Math.sin(w);
  const sections = [];
  for (let k = 0; k < SECTIONS; k++) {
    const alpha = sin * Math.cos((Math.PI * (2 * k + 1)) / (4 * SECTIONS));  // sin(w) / (2 Q)
    const a0 = 1 + alpha;
    sections.push({ b0: (1 - cos) / 2 / a0, b1: (1 - cos) / a0, a1: (-2 * cos) / a0, a2: (1 - alpha) / a0, z1: 0, z2: 0 });
  }
  return sections;
}

class ZelvoMurekPlayer extends AudioWorkletProcessor {
  constructor({ processorOptions: { inputRate, target, limit } }) {
    super();
    this.inputRate = inputRate;
    this.step = inputRate / sampleRate;  // input samples per output sample
    this.limit = Math.round(limit * inputRate);
    // Playing starts with the cushion at its aim, so the rate has nothing to make up at first.
    this.aim = Math.max(Math.round(target * inputRate), this.limit - Math.round(HEADROOM * inputRate));
    this.ring = new Float32Array(Math.pow(2, Math.ceil(Math.log2(2 * this.limit + 4))));
    this.mask = this.ring.length - 1;
    this.read = 0;  // fractional position of the next output sample
    this.write = 0;
    this.filters = inputRate > sampleRate ? lowPass((CUTOFF * sampleRate) / inputRate) : [];
    this.topLevel = 0;  // the level just after an arrival, smoothed over a few arrivals
    this.arrived = false;
    this.playing = false;
    this.ended = false;
    this.stats = { underruns: 0, dropped: 0, buffered: 0, rate: 1 };
    this.sinceReport = 0;
    this.port.onmessage = ({ data }) => (data === 'end' ? this.end() : this.add(data));
    this.port.postMessage(this.stats);  // the first report says the processor is built
  }

  // Whatever is buffered still plays, even if it never reached the aim.
  end() {
    this.ended = true;
    if (this.level >= 3) this.playing = true;
  }

  get level() { return this.write - this.read; }

  add(chunk) {
    if (chunk.length > this.limit) {
      if (this.playing) this.stats.dropped += this.level + chunk.length - this.limit;
      this.read = this.write;
      chunk = chunk.subarray(chunk.length - this.limit);
    }
    const { ring, mask, filters } = this;
    for (let i = 0; i < chunk.length; i++) {
      let x = chunk[i] / 32768;
      for (let j = 0; j < filters.length; j++) {
        const f = filters[j];
        const y = f.b0 * x + f.z1;
        f.z1 = f.b1 * x - f.a1 * y + f.z2;
        f.z2 = f.b0 * x - f.a2 * y;
        x = y;
      }
      ring[(this.write + i) & mask] = x;
    }
    this.write += chunk.length;
    // Only a burst (after a stall) passes the limit; the oldest part goes, what stays is the cushion.
    // Before playing, anything above the aim is latency, not cushion.
    const most = this.playing ? this.limit : this.aim;
    if (this.level > most) {
      const excess = Math.ceil(this.level - most);
      this.read += excess;
      if (this.playing) this.stats.dropped += excess;
    }
    this.arrived = true;
    if (!this.playing && this.level >= this.aim) {
      this.playing = true;
      this.topLevel = this.level;
    }
  }

  // Two clocks never agree: the cushion is held at its aim by playing a little faster or slower,
  // too little and too slowly changed to hear, instead of cutting.
  adjustRate(frames) {
    if (this.arrived) this.topLevel += SMOOTHING * (this.level - this.topLevel);
    this.arrived = false;
    const off = (this.topLevel - this.aim) / this.inputRate;
    const wanted = 1 + Math.max(-MOST_OFF, Math.min(MOST_OFF, off * GAIN));
    const most = (GLIDE * frames) / sampleRate;
    this.stats.rate += Math.max(-most, Math.min(most, wanted - this.stats.rate));
  }

  process(_inputs, [[out]]) {
    if (this.playing) this.adjustRate(out.length);
    else this.arrived = false;
    const step = this.step * this.stats.rate;
    const { ring, mask } = this;
    for (let i = 0; i < out.length; i++) {
      if (this.playing && this.level < 3) {
        this.playing = false;
        if (!this.ended) this.stats.underruns++;
      }
      if (!this.playing) { out[i] = 0; continue; }
      // Cubic (Catmull-Rom) interpolation between the samples around the read position.
      const at = Math.floor(this.read);
      const t = this.read - at;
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
