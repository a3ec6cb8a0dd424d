// The do-it-yourself bridge the program is measured against: a `ws` server on 127.0.0.1:8505 that
// starts one `parec` per client on the default sink's monitor and batches its output into binary
// messages of at least 100 ms, as the program does. Usage: node bench/diy_bridge.mjs [port]
import { spawn } from 'node:child_process';
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2] ?? 8505);
const server = new WebSocketServer({ host: '127.0.0.1', port });

server.on('connection', (socket) => {
  socket.once('message', (data, isBinary) => {
    const config = isBinary ? null : JSON.parse(data.toString());
    const rate = config?.sample_rate;
    if (!Number.isInteger(rate) || rate <= 0) return socket.terminate();
    const threshold = Math.floor(rate / 10) * 2;
    const parec = spawn('parec', ['--latency-msec=10', '--raw', '--format=s16le', `--rate=${rate}`, '--channels=1',
      '-d', '@DEFAULT_MONITOR@'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let pending = [];
    let pendingBytes = 0;
    parec.stdout.on('data', (chunk) => {
      pending.push(chunk);
      pendingBytes += chunk.length;
      if (pendingBytes < threshold) return;
      const packet = Buffer.concat(pending, pendingBytes);
      pending = [];
      pendingBytes = 0;
      socket.send(packet, { binary: true });
    });
    parec.on('exit', () => socket.terminate());
    socket.on('close', () => parec.kill());
  });
});
server.on('listening', () => process.stdout.write('listening\n'));
process.on('SIGTERM', () => process.exit(0));
