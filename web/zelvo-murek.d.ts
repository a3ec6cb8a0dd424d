/** Where the service listens. */
export const SERVICE_URL: string;

/**
 * The browser's permission for this page to reach a service on this machine ("local network
 * access"); 'unsupported' where the browser has no such permission (and lets the page through),
 * 'granted' for pages served from this machine's own address (they are never asked).
 */
export type LocalNetworkPermission = 'granted' | 'prompt' | 'denied' | 'unsupported';

export interface ProbeResult {
  /** Something answers on the service's port. */
  running: boolean;
  /** The service admits this page's origin (false when not running or blocked). */
  allowed: boolean;
  /** The program's version text, or null when it is not running, refuses this page or is blocked. */
  version: string | null;
  /** The browser's local network permission for this page. */
  permission: LocalNetworkPermission;
  /**
   * Present when the browser kept the page from the service: the user denied the permission
   * (permission 'denied') or dismissed the question (still 'prompt'). Nothing about the program is known.
   */
  blocked?: true;
  /**
   * Present when the page's own Content-Security-Policy kept the request from the service (its
   * connect-src does not name the service): a fault of the page, not the user's. Nothing about the
   * program is known.
   */
  csp?: true;
}

export interface ProbeOptions {
  /** Default: SERVICE_URL. A trailing slash is ignored. */
  service?: string | undefined;
  /**
   * Milliseconds before giving up (then "not running"). Default 2000. While the browser asks the
   * user for the permission the clock does not run: the probe waits for the answer or `signal`.
   */
  timeout?: number | undefined;
  /** Aborting it rejects the probe with the signal's reason. */
  signal?: AbortSignal | undefined;
}

/** Asks the service's version route. "Not running" and "blocked" are answers, not exceptions. */
export function probe(options?: ProbeOptions): Promise<ProbeResult>;

/**
 * Why a stream ended:
 * - "not-running": the program is not running (or went away, or took the connection and did not
 *   answer within 5 s);
 * - "refused": the service refuses this page's origin;
 * - "blocked": the browser kept the page from the service (local network access denied, or its
 *   question dismissed);
 * - "csp": the page's Content-Security-Policy does not allow the service's address (connect-src);
 * - "busy": the service runs and admits the page but has no room for another stream;
 * - "suspended": the page went into the back/forward cache or was frozen;
 * - "ended": the program runs but ended the stream (the capture stopped);
 * - "closed": the page closed it (close(), an AbortSignal, or leaving a for-await loop).
 */
export type EndReason = 'not-running' | 'refused' | 'blocked' | 'csp' | 'busy' | 'suspended' | 'ended' | 'closed';

/**
 * Mono 16-bit samples, one chunk per message (at least 100 ms each). One reader: a second iterator
 * (another for-await loop, or a player) throws a TypeError, as a locked ReadableStream does.
 */
export interface AudioStream<Reason extends EndReason = EndReason>
  extends AsyncIterable<Int16Array>, AsyncIterator<Int16Array, undefined> {
  readonly sampleRate: number;
  /** null while the stream runs. */
  readonly reason: Reason | null;
  /** Settles when the stream ends; chunks received before the end can still be read. */
  readonly ended: Promise<Reason>;
  /**
   * The WebSocket's close code and whether it closed cleanly; null before the end or without a
   * socket. After the page's own close() they follow once the socket has closed.
   */
  readonly code: number | null;
  readonly wasClean: boolean | null;
  /** Whether a reader (a for-await loop or a player) has taken the stream. */
  readonly locked: boolean;
  /** Seconds of audio received: 0 at the end means it failed before any audio. */
  readonly received: number;
  /** Seconds of audio dropped, oldest first, because nobody read it for `highWaterMark` seconds. */
  readonly dropped: number;
  /** Seconds of audio received and not read yet. */
  readonly buffered: number;
  /** Ends the stream with "closed" and drops chunks not yet read. */
  close(): void;
}

export interface ConnectOptions {
  /** Samples per second, an integer from 1 to 384000 (RangeError otherwise), e.g. 48000, 44100, 16000. */
  sampleRate: number;
  /** Aborting it closes the stream. */
  signal?: AbortSignal | undefined;
  /** Default: SERVICE_URL (an http:// or ws:// address; SyntaxError otherwise). A trailing slash is ignored. */
  service?: string | undefined;
  /** Most seconds of unread audio kept; older chunks are dropped. Default 2. */
  highWaterMark?: number | undefined;
  /**
   * The id of one program from applications(): the stream carries that program's sound alone, and
   * ends ("ended") when the program ends or the id is unknown. Default: everything the computer plays.
   */
  application?: string | undefined;
}

/** Opens one streaming connection. */
export function connect(options: ConnectOptions): AudioStream;

/** A program of this computer's user that has sound open. */
export interface Application {
  /** Opaque; the same for the program while it and Zelvo Murek run, new after either restarts. */
  id: string;
  /** As the system names it. */
  name: string;
  /** Whether it plays now (it may have a stream open and paused). */
  playing: boolean;
}

export interface ApplicationsOptions {
  signal?: AbortSignal | undefined;
  /** Default: SERVICE_URL. */
  service?: string | undefined;
}

/**
 * The programs with sound open now. Rejects with a DOMException: "NotSupportedError" where the
 * program cannot list them, "NotAllowedError" where the page may not reach it, "NetworkError" where
 * it does not run, "OperationError" where it could not ask the sound system.
 */
export function applications(options?: ApplicationsOptions): Promise<Application[]>;

/**
 * Why reconnecting() waits before the next attempt. After "suspended" it connects again as soon as
 * the page is back (retryIn is 0).
 */
export type WaitReason = 'not-running' | 'busy' | 'ended' | 'suspended';
/** Why reconnecting() ended. */
export type FinalReason = 'refused' | 'blocked' | 'csp' | 'closed';

export type ReconnectStatus =
  | { state: 'connecting' }
  | { state: 'streaming' }
  | { state: 'waiting'; reason: WaitReason; retryIn: number }
  | { state: 'ended'; reason: FinalReason };

export interface ReconnectingStream extends AudioStream<FinalReason> {
  /** The state last reported to onStatus. */
  readonly state: ReconnectStatus['state'];
}

export interface ReconnectingOptions extends Omit<ConnectOptions, 'application'> {
  /** Not here: an id names one run of a program (TypeError). */
  application?: undefined;
  /** Hears every change of state; an exception it throws is reported and changes nothing. */
  onStatus?: ((status: ReconnectStatus) => void) | undefined;
}

/**
 * A stream that connects again by itself after "not-running", "busy" or "ended" (waiting 0.5 s,
 * doubling up to 10 s, each wait spread by ±20 %; back to 0.5 s after a connection that streamed for
 * a minute), and after "suspended" once the page is back. Ends with "refused", "blocked", "csp" or
 * "closed", and always reports its end to onStatus.
 */
export function reconnecting(options: ReconnectingOptions): ReconnectingStream;

export interface PlayerOptions {
  /** Rate of the chunks. Default: the stream's sampleRate. */
  sampleRate?: number | undefined;
  /**
   * Where the sound goes after the analyser, e.g. context.destination. Default: nowhere. The program
   * captures what the machine plays, so playing the stream to the speakers feeds it back in.
   */
  destination?: AudioNode | null | undefined;
  /**
   * Least seconds buffered before playing starts or resumes. Default 0.15. Playing starts at the
   * buffer's aim, the larger of this and `limit` less 30 ms, and holds it there.
   */
  target?: number | undefined;
  /** Most seconds kept buffered (above target, at most 60); a burst past it loses its oldest part. Default 0.24. */
  limit?: number | undefined;
  /** Aborting it stops the player (as stop() does), or rejects player() with the signal's reason while it starts. */
  signal?: AbortSignal | undefined;
}

export interface PlayerStats {
  /** Times playing ran dry before the stream ended. */
  underruns: number;
  /** Samples dropped because the buffer passed its limit. */
  dropped: number;
  /** Seconds buffered now. */
  buffered: number;
  /**
   * Playing speed against the stream's clock (within 1 % of 1, moving at most 0.1 % a second),
   * holding the buffer at its aim.
   */
  rate: number;
}

export interface Player {
  readonly node: AudioWorkletNode;
  /** For meters and pictures. */
  readonly analyser: AnalyserNode;
  /** The played sound as a MediaStream, for a MediaRecorder or a WebRTC connection. */
  readonly mediaStream: MediaStream;
  /** Updated ten times a second. */
  readonly stats: Readonly<PlayerStats>;
  /**
   * Settles when the stream has ended; rejects when the context cannot run (InvalidStateError when
   * it is or gets closed, NotAllowedError when still suspended 2 s on: no user gesture) or the worklet
   * fails (OperationError); the stream is closed then. A rejection the page leaves unhandled is
   * reported like any other.
   */
  readonly done: Promise<void>;
  /** Ends playing and closes the stream. */
  stop(): void;
}

/** What player() plays: a stream from connect() or reconnecting(), or chunks at a stated rate. */
export type PlayerInput = AudioStream | (AsyncIterable<Int16Array> & { readonly sampleRate: number });

/**
 * Plays a stream through an AudioWorklet, converting its rate to the context's (low-passed first
 * when the context's is lower). When it rejects (RangeError for bad options, InvalidStateError for a
 * closed context, SecurityError when the worklet cannot load, OperationError when its processor fails
 * to start, AbortError or the signal's reason), the stream is closed; a TypeError for a stream another
 * reader holds leaves it to that reader.
 */
export function player(context: AudioContext, stream: PlayerInput, options?: PlayerOptions): Promise<Player>;
export function player(
  context: AudioContext,
  stream: AsyncIterable<Int16Array>,
  options: PlayerOptions & { sampleRate: number },
): Promise<Player>;

export interface LaunchOptions {
  /**
   * Milliseconds to wait for the program to answer after asking the system to start it. Default 15000.
   * While the browser asks the user for the local network permission the wait lasts until the answer.
   */
  timeout?: number | undefined;
  /** Aborting it rejects with the signal's reason. */
  signal?: AbortSignal | undefined;
  /** Default: SERVICE_URL. */
  service?: string | undefined;
}

/**
 * Opens the link `zelvo-murek://start`, which the installed program registers, and probes until the
 * program answers or the time-out passes. Call it from a click: the browser asks the user before it
 * starts the program ("Open Zelvo Murek?"). Resolves with the last probe's answer; a declined question
 * or a machine without the program gives `{running: false}`, not an exception. A running program is
 * not started twice.
 */
export function launch(options?: LaunchOptions): Promise<ProbeResult>;
