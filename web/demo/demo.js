import { applications, connect as connectTo, launch, player, probe, reconnecting } from '../zelvo-murek.js';

const $ = (id) => document.getElementById(id);
const dbfs = (value) => (value > 0 ? 20 * Math.log10(value / 32768) : -Infinity);
const showDb = (db) => (db === -Infinity ? '–∞ dBFS' : `${db.toFixed(1)} dBFS`);
const METER_FLOOR_DB = -60;

let session = null;  // { stream, play, context, gain }

// --- Whether the program runs -------------------------------------------------------------------

// The program admits this page from http://localhost:3010 only, of the local addresses.
const ALLOWED_LOCAL = 'http://localhost:3010/demo/';
const LOCAL_HOSTS = ['localhost', '127.0.0.1', '[::1]'];
// A public page may make the browser ask the user: it looks for the program only after a click.
let mayProbe = LOCAL_HOSTS.includes(location.hostname);

function programText({ running, allowed, version, permission, blocked }) {
  if (blocked && permission === 'prompt') {
    return 'Your browser asked whether this page may reach programs on this computer, and it was not allowed. ' +
      'Press Connect and allow it.';
  }
  if (blocked) {
    return 'Your browser blocks this page from reaching programs on this computer. Allow "local network ' +
      'access" for this site in the site settings (the icon left of the address), then reload the page.';
  }
  if (!running && permission === 'prompt') return 'Your browser asks whether this page may reach the program: allow it.';
  if (!running) return 'The program is not running. Start Zelvo Murek (the button does it for you); this page finds it by itself.';
  if (!allowed) {
    return location.origin === 'http://127.0.0.1:3010'
      ? `The program runs but refuses this page's address: open ${ALLOWED_LOCAL} instead (127.0.0.1:3010 is ` +
        'not an allowed origin).'
      : `The program runs but refuses this page's origin (${location.origin}).`;
  }
  return `Zelvo Murek ${version} is running.`;
}

function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;  // a status region speaks on change only
}

async function showProgram() {
  if (!mayProbe) {
    setText($('program'), 'Press Connect to look for the program (your browser may ask to allow it).');
    return;
  }
  const answer = await probe();
  const { running, allowed, blocked } = answer;
  $('dot').className = `dot ${blocked ? 'refused' : !running ? 'stopped' : allowed ? 'running' : 'refused'}`;
  setText($('program'), programText(answer));
  $('launch').hidden = running || blocked === true;
}
showProgram();

// The installed program answers the link zelvo-murek://start; the browser asks the user first.
$('launch').onclick = async () => {
  $('launch').disabled = true;
  setText($('program'), 'Starting Zelvo Murek… (your browser may ask to open it)');
  try {
    const { running } = await launch();
    mayProbe = true;
    if (!running) setText($('program'), 'Zelvo Murek did not start. Is it installed?');
    else await showProgram();
  } finally {
    $('launch').disabled = false;
  }
};
setInterval(() => { if (!session) { showProgram(); listPrograms(); } }, 3000);

// --- Whose sound: the whole computer's, or one program's -------------------------------------------

let listed = '';  // the list last shown, to leave an unchanged picker alone (and an open one open)

async function listPrograms() {
  if (!mayProbe) return;
  let programs = [];
  try {
    programs = await applications();
  } catch {
    // A program without the list, or none running: the whole computer's sound only.
  }
  const key = JSON.stringify(programs.map(({ id, name }) => [id, name]));
  if (key === listed || session) return;
  listed = key;
  const picker = $('source');
  const chosen = picker.value;
  picker.replaceChildren(new Option("This computer's sound", ''),
    ...programs.map(({ id, name }) => new Option(name, id)));
  picker.value = programs.some(({ id }) => id === chosen) ? chosen : '';
}
listPrograms();

// --- Arrival figures and the level meter, from the chunks themselves ----------------------------

const arrivals = [];  // [time ms, bytes] of the last two seconds
let messages = 0;
let hold = -Infinity;

function measure(chunk) {
  const now = performance.now();
  const previous = arrivals.at(-1);
  arrivals.push([now, chunk.byteLength]);
  while (now - arrivals[0][0] > 2000) arrivals.shift();
  messages++;

  let sum = 0, peak = 0;
  for (const s of chunk) { sum += s * s; peak = Math.max(peak, Math.abs(s)); }
  showLevel(dbfs(Math.sqrt(sum / chunk.length)), dbfs(peak));

  if (previous) {
    const span = (now - arrivals[0][0]) / 1000;
    const bytes = arrivals.slice(1).reduce((n, [, b]) => n + b, 0);
    $('interval').textContent = `${Math.round(now - previous[0])} ms (mean ${Math.round((span * 1000) / (arrivals.length - 1))} ms)`;
    if (span > 0) $('datarate').textContent = `${(bytes / span / 1000).toFixed(1)} kB/s`;
  }
  $('messages').textContent = messages;
}

function showLevel(rms, peak) {
  const width = (db) => `${Math.max(0, Math.min(100, 100 * (1 - db / METER_FLOOR_DB)))}%`;
  $('meter').setAttribute('aria-valuenow', Math.max(METER_FLOOR_DB, Math.min(0, rms)).toFixed(0));
  $('meter').setAttribute('aria-valuetext', rms === -Infinity ? 'silence' : showDb(rms));
  hold = Math.max(peak, hold - 1.5);
  $('bar').style.width = width(rms);
  $('hold').style.left = width(hold);
  $('level').dataset.dbfs = rms;
  $('level').textContent = showDb(rms);
  $('peak').textContent = showDb(peak);
}

async function* measured(stream) {
  for await (const chunk of stream) {
    measure(chunk);
    yield chunk;
  }
}

// --- Spectrum from the player's analyser --------------------------------------------------------

let describedAt = 0;

// The picture's text alternative: the strongest frequency, once a second.
function describeSpectrum(bins, binHz) {
  const now = performance.now();
  if (now - describedAt < 1000) return;
  describedAt = now;
  let top = 1;
  for (let i = 2; i < bins.length; i++) if (bins[i] > bins[top]) top = i;
  $('spectrum').setAttribute('aria-label', bins[top] < -90 ? 'Spectrum: silence.'
    : `Spectrum: strongest near ${Math.round(top * binHz)} Hz at ${bins[top].toFixed(0)} dB.`);
}

function drawSpectrum() {
  const canvas = $('spectrum');
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, canvas.width, canvas.height);
  if (!session?.play) return;
  const { analyser } = session.play;
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  const binHz = session.context.sampleRate / analyser.fftSize;
  const top = session.stream.sampleRate / 2;
  const x = (hz) => (canvas.width * Math.log(hz / 20)) / Math.log(top / 20);

  g.fillStyle = '#8a93a6';
  g.font = '11px system-ui';
  for (const hz of [100, 1000, 10000].filter((f) => f < top)) {
    g.fillRect(x(hz), 0, 1, canvas.height);
    g.fillText(hz >= 1000 ? `${hz / 1000} kHz` : `${hz} Hz`, x(hz) + 4, 12);
  }
  describeSpectrum(bins, binHz);
  g.fillStyle = '#3ddc97';
  for (let i = 1; i * binHz < top; i++) {
    const level = Math.max(0, Math.min(1, (bins[i] + 100) / 100));
    const left = x(Math.max(20, (i - 0.5) * binHz));
    const right = x(Math.min(top, (i + 0.5) * binHz));
    g.fillRect(left, canvas.height * (1 - level), Math.max(1, right - left), canvas.height * level);
  }
  requestAnimationFrame(drawSpectrum);
}

// --- Connecting ----------------------------------------------------------------------------------

function showStatus(status) {
  const text = {
    connecting: 'Connecting…',
    streaming: 'Streaming.',
    waiting: `Stream ended (${status.reason}); trying again in ${(status.retryIn / 1000).toFixed(1)} s.`,
    ended: status.reason === 'closed' ? 'Not connected.' : `Stream ended (${status.reason}).`,
  }[status.state];
  setText($('state'), text);
  if (status.state !== 'connecting') showProgram();
  if (status.state === 'ended') disconnect(true);
}

// One program's stream ends with the program: it is not tried again, as the whole sound's is.
function programStream(sampleRate, application) {
  const stream = connectTo({ sampleRate, application });
  showStatus({ state: 'connecting' });
  stream.ended.then((reason) => {
    if (session?.stream !== stream) return;  // the page's own disconnect
    if (reason !== 'ended') return showStatus({ state: 'ended', reason });
    setText($('state'), stream.received > 0 ? 'The program has ended.' : 'That program is gone; pick it again.');
    disconnect(true);
  });
  return stream;
}

async function* measuredProgram(stream) {
  let first = true;
  for await (const chunk of measured(stream)) {
    if (first) showStatus({ state: 'streaming' });
    first = false;
    yield chunk;
  }
}

async function connect() {
  mayProbe = true;
  const sampleRate = Number($('rate').value);
  const picker = $('source');
  const application = picker.value || undefined;
  const context = new AudioContext();
  const gain = new GainNode(context, { gain: $('listen').checked ? 1 : 0 });
  gain.connect(context.destination);
  const stream = application ? programStream(sampleRate, application) : reconnecting({ sampleRate, onStatus: showStatus });
  $('whose').textContent = application ? `Playing the sound of ${picker.selectedOptions[0].text} alone.`
    : "Playing this computer's sound.";
  $('whose').hidden = false;
  const timer = setInterval(() => {
    const stats = session?.play?.stats;
    if (stats) $('buffer').textContent = `${Math.round(stats.buffered * 1000)} ms, ${stats.underruns} underruns`;
  }, 250);
  session = { stream, context, gain, timer, play: null };
  $('toggle').textContent = 'Disconnect';
  $('rate').disabled = true;
  picker.disabled = true;
  const current = () => session?.stream === stream;
  const failed = (error) => {
    if (!current()) return;  // ended on purpose meanwhile (the context closed under the player)
    disconnect();
    setText($('state'), `The player stopped: ${error.message}.`);
  };
  let play;
  try {
    play = await player(context, application ? measuredProgram(stream) : measured(stream), { sampleRate, destination: gain });
  } catch (error) {
    return failed(error);
  }
  if (!current()) return play.stop();  // ended while the player was loading
  session.play = play;
  play.done.catch(failed);
  drawSpectrum();
}

// `keepState`: the state line already says why the stream ended.
function disconnect(keepState = false) {
  if (!session) return;
  const { stream, play, context, timer } = session;
  session = null;
  stream.close();
  play?.stop();
  clearInterval(timer);
  context.close();
  $('toggle').textContent = 'Connect';
  $('rate').disabled = false;
  $('source').disabled = false;
  $('whose').hidden = true;
  if (!keepState) setText($('state'), 'Not connected.');
  listed = '';
  listPrograms();
  hold = -Infinity;
  showLevel(-Infinity, -Infinity);
  $('spectrum').setAttribute('aria-label', 'Spectrum: not connected.');
  showProgram();
}

$('controls').addEventListener('submit', (event) => {
  event.preventDefault();
  if (session) disconnect();
  else connect();
});
$('listen').addEventListener('change', () => {
  if (session) session.gain.gain.value = $('listen').checked ? 1 : 0;
});
