// Hostile and unlucky viewers against the real program: frames pipelined behind a refusal,
// text that is not UTF-8, a flood of invalid text input while the output is stalled, a flood of connections that never finish their upgrade under a low
// descriptor limit, and the descriptors a program started by the server could inherit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { connect as tcpConnect } from 'node:net';
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { startXvfb, startServer, startServerOnStalledOutput, putPattern, until, connect, TOKEN,
  VIEW_TOKEN } from './lib/harness.mjs';
import { command, readyViewer, makeTlsFiles } from './lib/fixtures.mjs';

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

// A view-only viewer sends invalid text input ('X' of an unknown version, serial 0: no
// strike, no reply) as fast as its message quota lets it, for 9 s, while the standard output
// takes nothing and the viewer in control takes and gives back control. Its lines pass a
// limiter of its own, so they cannot fill the log's queue: once the output moves, every
// "[control]" line is there, the flooder's lines are a few, and the counts of those left out
// add up to what it sent.
test('a flood of invalid text input adds a bounded number of lines and loses no control line', { timeout: 90000 }, async (t) => {
  const server = await startServerOnStalledOutput({ display: xvfb,
    env: { VIMBRIX_VIEW_TOKEN: VIEW_TOKEN } });
  t.after(async () => {
    server.resumeOutput();
    await server.stop();
  });
  const join = async (token, from) => {
    const viewer = await connect(server.port, { from });
    const answers = await viewer.auth(token);
    assert.ok(answers[0]?.startsWith('OK '), JSON.stringify(answers));
    viewer.ack((await viewer.batch()).serial);
    return viewer;
  };
  const owner = await join(TOKEN, '127.0.0.2');
  const flooder = await join(VIEW_TOKEN, '127.0.0.3');
  const invalid = Buffer.from([0x58, 2, 0, 0, 0, 0, 1, 0, 0x73]);
  // The quota: a burst of 1000 messages, then 500 a second. Sent: 900 at once, then 450 a
  // second, and a keep-alive every second (invalid messages are no activity).
  const floodMs = 9000;
  const start = performance.now();
  let sent = 0;
  let commands = 0;
  let keepAlives = 0;
  for (let elapsed = 0; elapsed < floodMs; elapsed = performance.now() - start) {
    for (const allowed = 900 + Math.floor(elapsed * 0.45); sent < allowed; ++sent) flooder.send(invalid);
    if (elapsed >= keepAlives * 1000) {
      flooder.send(Buffer.from('P'));
      ++keepAlives;
    }
    const letter = commands % 2 === 0 ? 'G' : 'L';
    assert.equal(await command(owner, letter), letter === 'G' ? 'CTRL GRANTED' : 'CTRL RELEASED');
    ++commands;
    await new Promise((resolve) => setTimeout(resolve, 50));  // the pace of the flood
  }
  const output = server.resumeOutput();
  const controlLines = () => output.lines.filter((l) => l.startsWith('[control] '));
  await until(`${commands} control lines`, () => controlLines().length >= commands);
  assert.equal(controlLines().length, commands);
  const id = (await output.waitLine(/^\[client\] Authenticated: -?\d+ control=FALSE$/)).split(' ')[2];
  const details = `[ws] Invalid X details from client ${id} `;
  const leftOut = new RegExp(`^\\[ws\\] (\\d+) more lines of client ${id} not shown$`);
  const counted = () => {
    const lines = output.lines.filter((l) => l.startsWith(details) || leftOut.test(l));
    const shown = lines.filter((l) => l.startsWith(details)).length;
    const reported = lines.reduce((n, l) => n + Number(leftOut.exec(l)?.[1] ?? 0), 0);
    return { lines: lines.length, shown, reported };
  };
  // The count of the last period comes at its end (10 s after its first line).
  await until(`the flooder's ${sent} lines shown or counted`, () => {
    const c = counted();
    return c.shown + c.reported >= sent;
  });
  const c = counted();
  assert.equal(c.shown + c.reported, sent, JSON.stringify(c));
  assert.ok(c.lines <= 2 * 11, JSON.stringify(c));  // 9 s: one or two periods of 10 + 1
  assert.ok(!output.lines.some((l) => l.startsWith('[ws] Frame rejected')), 'within its quota');
  await owner.close();
  await flooder.close();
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
