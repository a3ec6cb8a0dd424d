/** Where the service listens. */
export const SERVICE_URL: string;

export interface ProbeResult {
  /** Something answers on the service's port. */
  running: boolean;
  /** The service admits this page's origin (false when not running). */
  allowed: boolean;
  /** The program's version text, or null when it is not running or refuses this page. */
  version: string | null;
}

export interface ProbeOptions {
  /** Default: SERVICE_URL. */
  service?: string;
  /** Milliseconds before giving up (then "not running"). Default 2000. */
  timeout?: number;
  signal?: AbortSignal;
}

/** Asks the service's version route. "Not running" is an answer, not an exception. */
export function probe(options?: ProbeOptions): Promise<ProbeResult>;

/**
 * Why a stream ended:
 * - "not-running": the program is not running (or went away);
 * - "refused": the service refuses this page's origin;
 * - "ended": the program runs but ended the stream (the capture stopped);
 * - "closed": the page closed it (close(), an AbortSignal, or leaving a for-await loop).
 */
export type EndReason = 'not-running' | 'refused' | 'ended' | 'closed';

/** Mono 16-bit samples, one chunk per message (at least 100 ms each). */
export interface AudioStream extends AsyncIterable<Int16Array>, AsyncIterator<Int16Array, undefined> {
  readonly sampleRate: number;
  /** null while the stream runs. */
  readonly reason: EndReason | null;
  /** Settles when the stream ends; chunks received before the end can still be read. */
  readonly ended: Promise<EndReason>;
  /** Ends the stream with "closed" and drops chunks not yet read. */
  close(): void;
}

export interface ConnectOptions {
  /** Samples per second, e.g. 48000, 44100, 16000. */
  sampleRate: number;
  /** Aborting it closes the stream. */
  signal?: AbortSignal;
  /** Default: SERVICE_URL. */
  service?: string;
}

/** Opens one streaming connection. */
export function connect(options: ConnectOptions): AudioStream;

export type ReconnectStatus =
  | { state: 'connecting' }
  | { state: 'streaming' }
  | { state: 'waiting'; reason: EndReason; retryIn: number }
  | { state: 'ended'; reason: 'refused' | 'closed' };

export interface ReconnectingOptions extends ConnectOptions {
  onStatus?: (status: ReconnectStatus) => void;
}

/**
 * A stream that connects again by itself after "not-running" or "ended" (waiting 0.5 s, doubling up
 * to 10 s; back to 0.5 s after a connection that streamed for a minute). Ends with "refused" or "closed".
 */
export function reconnecting(options: ReconnectingOptions): AudioStream;

export interface PlayerOptions {
  /** Rate of the chunks. Default: stream.sampleRate. */
  sampleRate?: number;
  /** Where the sound goes after the analyser; null for nowhere. Default: context.destination. */
  destination?: AudioNode | null;
  /** Seconds buffered before playing starts or resumes. Default 0.15. */
  target?: number;
  /** Most seconds kept buffered; whatever passes it is dropped, oldest first. Default 0.24, below 0.25. */
  limit?: number;
}

export interface PlayerStats {
  /** Times playing ran dry before the stream ended. */
  underruns: number;
  /** Samples dropped because the buffer passed its limit. */
  dropped: number;
  /** Seconds buffered now. */
  buffered: number;
}

export interface Player {
  readonly node: AudioWorkletNode;
  readonly analyser: AnalyserNode;
  /** Updated ten times a second. */
  readonly stats: Readonly<PlayerStats>;
  /** Settles when the stream has ended. */
  readonly done: Promise<void>;
  /** Ends playing and closes the stream. */
  stop(): void;
}

/** Plays a stream through an AudioWorklet, converting its rate to the context's. */
export function player(
  context: BaseAudioContext,
  stream: AsyncIterable<Int16Array> & { sampleRate?: number },
  options?: PlayerOptions,
): Promise<Player>;
