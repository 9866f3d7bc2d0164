// Hostile and unlucky viewers against the real program: frames pipelined behind a refusal,
// text that is not UTF-8, a flood of connections that never finish their upgrade under a low
// descriptor limit, and the descriptors a program started by the server could inherit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { connect as tcpConnect } from 'node:net';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startXvfb, startServer, putPattern, until, TOKEN } from './lib/harness.mjs';
import { readyViewer, makeTlsFiles } from './lib/fixtures.mjs';

const TLS_PASSWORD = 'e2e-hostile-tls-4711';
// Connections the server keeps at most in their TLS handshake or upgrade request.
const HANDSHAKES = 64;

let xvfb;
let dir;
before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'vimbrix-e2e-hostile-'));
  xvfb = await startXvfb();
  putPattern(xvfb, '#336699');
});
after(async () => {
  await xvfb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// One masked client frame.
function frame(opcode, payload) {
  const data = Buffer.from(payload);
  assert.ok(data.length < 126);
  const mask = Buffer.from([0x11, 0x22, 0x33, 0x44]);
  const head = Buffer.from([0x80 | opcode, 0x80 | data.length]);
  const body = Buffer.from(data.map((b, i) => b ^ mask[i % 4]));
  return Buffer.concat([head, mask, body]);
}

// A raw connection that has done its upgrade: resolves with the socket once the 101 is read;
// `ended` resolves when the server closes it.
function rawViewer(port) {
  return new Promise((resolve, reject) => {
    const socket = tcpConnect(port, '127.0.0.1');
    let head = '';
    const ended = new Promise((done) => socket.once('close', done));
    socket.on('error', () => {});
    socket.once('connect', () => socket.write(
      'GET /kvm HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n'
      + 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n'
      + 'Sec-WebSocket-Protocol: vimbrix9\r\n\r\n'));
    const onData = (chunk) => {
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      socket.off('data', onData);
      if (!head.startsWith('HTTP/1.1 101')) reject(new Error(`upgrade refused: ${head}`));
      else resolve({ socket, ended });
    };
    socket.on('data', onData);
    ended.then(() => reject(new Error('closed before the 101')));
  });
}

test('an AUTH pipelined behind a rejected one never reaches the server', async (t) => {
  const server = await startServer({ display: xvfb });
  t.after(() => server.stop());
  for (let round = 0; round < 5; ++round) {
    const from = server.lines.length;
    const v = await rawViewer(server.port);
    // Both in one segment: the second is read before the first is handled.
    v.socket.write(Buffer.concat([frame(1, 'AUTH wrong-token jpeg'), frame(1, `AUTH ${TOKEN} jpeg`)]));
    await v.ended;
    const rejected = await server.waitLine(/^\[auth\] Rejected client -?\d+ /, 5000, from);
    const id = rejected.split(' ')[3];
    await server.waitLine(new RegExp(`^\\[ws\\] Connection closed: ${id}$`), 5000, from);
    assert.ok(!server.lines.some((l) => l.startsWith(`[client] Authenticated: ${id} `)),
      server.lines.slice(from).join('\n'));
  }
});

test('a text message that is not UTF-8 is counted as an invalid request', async (t) => {
  const server = await startServer({ display: xvfb });
  t.after(() => server.stop());
  const from = server.lines.length;
  const v = await rawViewer(server.port);
  v.socket.write(frame(1, Buffer.from([0x41, 0x55, 0x54, 0x48, 0x20, 0xff, 0xfe])));
  await v.ended;
  const line = await server.waitLine(/^\[ws\/direct\] Invalid frame from client -?\d+ errors=1 closing=TRUE$/, 5000, from);
  const id = line.split(' ')[5];
  await server.waitLine(new RegExp(`^\\[ws\\] Connection closed: ${id}$`), 5000, from);
});

test('1100 slow upgrades under a limit of 160 descriptors: an honest viewer still gets in', { timeout: 60000 }, async (t) => {
  const server = await startServer({ display: xvfb });
  const slow = [];
  t.after(async () => {
    for (const s of slow) s.destroy();
    await server.stop();
  });
  execFileSync('prlimit', ['--pid', String(server.proc.pid), '--nofile=160:160']);
  const from = server.lines.length;
  let ended = 0;
  for (let i = 0; i < 1100; ++i) {
    const s = tcpConnect(server.port, '127.0.0.1');
    s.on('error', () => {});
    s.once('connect', () => s.write('G'));   // and nothing more
    s.once('close', () => { ended++; });
    slow.push(s);
  }
  // Opened and refused or dropped, until the last ones wait in their handshake: the server
  // holds at most HANDSHAKES of them, so the honest viewer comes once it took them all.
  await until('the server to take every slow connection', () => ended >= slow.length - HANDSHAKES,
    { timeoutMs: 30000 });
  const r = await until('the honest viewer to get in', readyViewer(server));
  assert.equal(r.answers[0], 'OK CTRL');
  await r.viewer.close();
  const failures = server.lines.slice(from).filter((l) => l.startsWith('[ws] Accept failed: '));
  assert.ok(failures.length <= 1, failures.join('\n'));
});

// A program the server starts (the screen locker) must inherit none of its descriptors:
// listener, viewers' connections (TLS), a connection still in its handshake, the metrics
// file, the X connections and whatever the libraries opened.
test('every descriptor of the running server is close-on-exec', async (t) => {
  const tls = makeTlsFiles(dir, TLS_PASSWORD);
  const server = await startServer({ display: xvfb,
    args: ['--tls-cert', tls.p12, '--metrics-csv', path.join(dir, 'metrics.csv')],
    env: { VIMBRIX_TLS_PASSWORD: TLS_PASSWORD } });
  const pending = tcpConnect(server.port, '127.0.0.1');
  pending.on('error', () => {});
  const pendingUp = new Promise((resolve) => pending.once('connect', resolve));
  t.after(async () => {
    pending.destroy();
    await server.stop();
  });
  const viewers = [await readyViewer(server, { tls: true, ca: tls.ca }),
    await readyViewer(server, { tls: true, ca: tls.ca })];
  await pendingUp;
  const fdDir = `/proc/${server.proc.pid}/fd`;
  // What any child of this test process inherits (the test runner's own pipe) is not the
  // server's doing.
  const given = new Set(execFileSync('sh', ['-c', 'ls /proc/$$/fd'], { encoding: 'utf8' })
    .split(/\s+/).filter(Boolean).map(Number));
  const inherited = [];
  let sockets = 0;
  for (const fd of readdirSync(fdDir).map(Number).filter((n) => n > 2 && !given.has(n))) {
    let flags;
    let target;
    try {
      flags = /^flags:\s+([0-7]+)$/m.exec(readFileSync(`/proc/${server.proc.pid}/fdinfo/${fd}`, 'utf8'));
      target = readlinkSync(`${fdDir}/${fd}`);
    } catch {
      continue;   // closed meanwhile
    }
    if (target.startsWith('socket:')) ++sockets;
    if (!flags || (parseInt(flags[1], 8) & 0o2000000) === 0) inherited.push(`${fd} -> ${target}`);
  }
  for (const v of viewers) await v.viewer.close();
  assert.ok(sockets >= 4, `only ${sockets} sockets`);   // listener, two viewers, X
  assert.deepEqual(inherited, []);
});
