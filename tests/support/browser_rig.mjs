// What the browser tests share: waiting, a private PulseAudio server with a null sink as the default
// device, and the program's current log under a data home.

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export async function waitFor(predicate, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export async function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// Starts a sound server of its own in `dir` and points this process (and what it starts) at it.
// Returns the function that stops it.
export function startSoundServer(dir, sink) {
  fs.mkdirSync(path.join(dir, 'pulse'), { recursive: true });
  fs.mkdirSync(path.join(dir, 'state'), { recursive: true });
  const config = path.join(dir, `${sink}.pa`);
  fs.writeFileSync(config, [
    `load-module module-null-sink sink_name=${sink} rate=48000 channels=2 norewinds=1`,
    `load-module module-native-protocol-unix auth-anonymous=1 socket=${dir}/pulse/native`,
    `set-default-sink ${sink}`,
    `set-default-source ${sink}.monitor`,
  ].join('\n') + '\n');
  Object.assign(process.env, {
    XDG_RUNTIME_DIR: dir, PULSE_STATE_PATH: path.join(dir, 'state'), PULSE_SERVER: `unix:${dir}/pulse/native`,
  });
  const started = spawnSync('pulseaudio', ['-D', '-n', '-F', config, '--exit-idle-time=-1',
    '--disallow-exit', `--log-target=file:${dir}/pa.log`]);
  check(started.status === 0, `pulseaudio did not start: ${started.stderr}`);
  return () => {
    const pidFile = path.join(dir, 'pulse', 'pid');
    if (!fs.existsSync(pidFile)) return;
    const pid = Number(fs.readFileSync(pidFile, 'utf8'));
    fs.rmSync(pidFile);
    if (pid) process.kill(pid, 'SIGKILL');
  };
}

// The text of the program's current log file under `dataHome` (XDG_DATA_HOME), empty before it exists.
export function programLog(dataHome) {
  const logs = path.join(dataHome, 'Zelvo', 'Zelvo Murek', 'logs');
  const current = fs.existsSync(logs) && fs.readdirSync(logs).find((name) => name.endsWith('_rCURRENT.log'));
  return current ? fs.readFileSync(path.join(logs, current), 'utf8') : '';
}
