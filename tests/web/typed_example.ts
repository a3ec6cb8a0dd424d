// Type-checked against the module's declarations only (tsc --noEmit).
import {
  applications, connect, player, probe, reconnecting, type Application, type EndReason, type FinalReason,
} from 'zelvo-murek';

async function listen(context: AudioContext, out: HTMLElement): Promise<EndReason> {
  const { running, version } = await probe({ timeout: 500 });
  if (!running) return 'not-running';
  out.textContent = `Zelvo Murek ${version ?? '(refused)'}`;

  const stream = connect({ sampleRate: context.sampleRate, signal: AbortSignal.timeout(60_000) });
  const playing = await player(context, stream, { target: 0.12 });
  playing.analyser.fftSize = 1024;
  return stream.ended;
}

async function loudest(): Promise<number> {
  let peak = 0;
  const stream = reconnecting({
    sampleRate: 16000,
    onStatus: (status) => { if (status.state === 'waiting') console.log(status.reason, status.retryIn); },
  });
  for await (const chunk of stream) {
    for (const sample of chunk) peak = Math.max(peak, Math.abs(sample));
    if (peak > 30000) break;
  }
  return peak;
}

export { listen, loudest };

async function record(context: AudioContext, chunks: AsyncIterable<Int16Array>): Promise<string> {
  const { permission, blocked } = await probe();
  if (blocked) return `allow local network access in the site settings (${permission})`;
  const stream = reconnecting({ sampleRate: 16000, highWaterMark: 5 });
  const playing = await player(context, stream, { limit: 1 });
  new MediaRecorder(playing.mediaStream).start();
  await player(context, chunks, { sampleRate: 8000, destination: context.destination });
  // @ts-expect-error: plain chunks need their rate
  await player(context, chunks);
  return `${stream.state}: ${stream.received} s received, ${stream.dropped} s dropped, code ${stream.code}`;
}

export { record };

// Starting the program from a click.
async function start(button: HTMLButtonElement): Promise<string | null> {
  const { launch } = await import('zelvo-murek');
  const answer = await launch({ timeout: 10_000, signal: AbortSignal.timeout(30_000) });
  button.hidden = answer.running;
  // @ts-expect-error: the time-out is in milliseconds
  await launch({ timeout: '10s' });
  return answer.version;
}

export { start };

// Options a caller passes on as it got them, possibly undefined.
async function passOn(signal: AbortSignal | undefined, service: string | undefined, context: AudioContext) {
  await probe({ signal, service, timeout: undefined });
  const stream = reconnecting({ sampleRate: 48000, signal, service, onStatus: undefined });
  const final: FinalReason = await stream.ended;
  const playing = await player(context, connect({ sampleRate: 48000, signal }), { signal, destination: undefined });
  // @ts-expect-error: what the module reports is read-only
  stream.reason = 'closed';
  // @ts-expect-error: a player's parts are read-only
  playing.done = Promise.resolve();
  // @ts-expect-error: reconnecting() never ends because the program stopped
  const stopped: typeof final = 'not-running';
  return [final, stopped, stream.locked, stream.code] as const;
}

// One program's sound: an id from the list, never for reconnecting().
async function oneProgram(signal: AbortSignal) {
  const [first]: Application[] = await applications({ signal });
  const stream = connect({ sampleRate: 16000, application: first?.id, signal });
  // @ts-expect-error: an id names one run of a program
  reconnecting({ sampleRate: 16000, application: 'x' });
  // @ts-expect-error: whether it plays is a flag
  const playing: string = first?.playing;
  return [stream, playing] as const;
}

export { passOn, oneProgram };
