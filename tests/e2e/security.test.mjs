// wss:// with certificate files made at test time, the stop signals, and secrets kept out of
// the program's output.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  startXvfb, startServer, runProgram, connect, freePort, putPattern, serverBinary,
  TOKEN, VIEW_TOKEN, RUNNING_LINE,
} from './lib/harness.mjs';
import {
  msg, normalized, command, readyViewer, makeTlsFiles, startXev, assertNoSecrets,
} from './lib/fixtures.mjs';

const TLS_PASSWORD = 'e2e-Tls-Pässword-4711';
const WRONG_PASSWORD = 'e2e-wrong-password-0815';

let xvfb;
let dir;
let tls;
const output = [];   // every line of every run in this file

const collect = (run) => { output.push(...run.lines, ...(run.stderr ?? [])); return run; };

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'vimbrix-e2e-security-'));
  tls = makeTlsFiles(dir, TLS_PASSWORD);
  xvfb = await startXvfb();
  putPattern(xvfb, '#336699');
});

after(async () => {
  await xvfb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  assertNoSecrets(output, [TOKEN, VIEW_TOKEN, TLS_PASSWORD, WRONG_PASSWORD], 'output of this file');
});

// A viewer over wss:// trusting only the test CA gets batches and its acknowledgements count:
// after a change on screen the next batch carries the new tiles.
async function streamsOverTls(server) {
  const lines = server.lines;
  assert.ok(lines.includes(`Listening: wss://127.0.0.1:${server.port}/kvm ; protocole vimbrix9`));
  assert.ok(lines.includes('TLS enabled: verify the certificate with --tls [--tls-ca] on the client.'));
  const r = await readyViewer(server, { tls: true, ca: tls.ca });
  assert.equal(r.answers[0], 'OK CTRL');
  assert.ok(r.first.tiles.length > 0);
  putPattern(xvfb, '#994411');
  const next = await r.viewer.batch();
  assert.ok(next.tiles.length > 0);
  assert.equal(next.serial, r.first.serial + 1);
  r.viewer.ack(next.serial);
  putPattern(xvfb, '#336699');
  await r.viewer.close();
  // The TLS port does not speak plain WebSocket.
  await assert.rejects(connect(server.port));
}

test('wss:// with a PKCS#12 bundle opened with VIMBRIX_TLS_PASSWORD', async (t) => {
  const server = await startServer({ display: xvfb, args: ['--tls-cert', tls.p12],
    env: { VIMBRIX_TLS_PASSWORD: TLS_PASSWORD } });
  t.after(async () => collect(await server.stop()));
  await streamsOverTls(server);
});

test('wss:// with a PEM certificate and an encrypted --tls-key', async (t) => {
  const server = await startServer({ display: xvfb,
    args: ['--tls-cert', tls.cert, '--tls-key', tls.encryptedKey],
    env: { VIMBRIX_TLS_PASSWORD: TLS_PASSWORD } });
  t.after(async () => collect(await server.stop()));
  await streamsOverTls(server);
});

test('a wrong TLS password ends the program with exit code 1 before it listens', async () => {
  for (const args of [['--tls-cert', tls.p12], ['--tls-cert', tls.cert, '--tls-key', tls.encryptedKey]]) {
    const port = await freePort();
    const run = collect(await runProgram(['--port', String(port), '--control', ...args], {
      display: xvfb, env: { VIMBRIX_TOKEN: TOKEN, VIMBRIX_TLS_PASSWORD: WRONG_PASSWORD },
    }));
    assert.equal(run.code, 1, run.lines.join('\n'));
    assert.match(run.lines.at(-1), /^Error \w+: /);
    assert.ok(!run.lines.includes(RUNNING_LINE));
    await assert.rejects(connect(port), 'nothing listens');
  }
});

test('each stop signal ends a running server with exit code 0 and releases the held key', async (t) => {
  const xev = await startXev(xvfb, { geometry: '300x200+100+100' });
  t.after(() => xev.stop());
  for (const signal of ['SIGINT', 'SIGQUIT', 'SIGHUP', 'SIGTERM']) {
    const server = await startServer({ display: xvfb });
    const r = await readyViewer(server);
    assert.equal(await command(r.viewer, 'G'), 'CTRL GRANTED');
    const from = xev.mark();
    r.viewer.send(msg.mouse(0, 0, normalized(200, xvfb.width), normalized(150, xvfb.height)));
    r.viewer.send(msg.key(true, 0x10));
    await xev.waitEvent((e) => e.type === 'KeyPress' && e.keyname === 'Shift_L', { from });

    const stopped = xev.mark();
    const run = collect(await server.stop(signal));
    assert.deepEqual({ code: run.code, signal: run.signal }, { code: 0, signal: null }, signal);
    const stopLine = run.lines.indexOf('Stopping server...');
    assert.ok(stopLine > run.lines.indexOf(RUNNING_LINE), `${signal}: ${run.lines.join('\n')}`);
    assert.equal(run.lines.lastIndexOf('Stopping server...'), stopLine, 'printed once');
    await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'Shift_L',
      { from: stopped, timeoutMs: 2000 });
  }
});

test('SIGINT before the server runs ends the program without "Stopping server..."', async (t) => {
  // An X server that accepts the connection and never answers: start-up waits in it.
  let connected;
  const accepted = new Promise((resolve) => { connected = resolve; });
  const sockets = new Set();
  const silent = createServer((s) => { sockets.add(s); connected(); });
  let port;
  do port = await freePort(); while (port < 6001);
  await new Promise((resolve) => silent.listen(port, '127.0.0.1', resolve));
  t.after(() => { for (const s of sockets) s.destroy(); silent.close(); });

  const env = { ...process.env, DISPLAY: `127.0.0.1:${port - 6000}`, VIMBRIX_TOKEN: TOKEN };
  const proc = spawn(serverBinary, ['--port', String(await freePort()), '--control'],
    { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  proc.stdout.on('data', (d) => lines.push(...d.toString().split('\n').filter(Boolean)));
  const ended = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
  const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await accepted;
  proc.kill('SIGINT');
  const { code, signal } = await ended;
  clearTimeout(timer);
  output.push(...lines);
  assert.deepEqual({ code, signal }, { code: null, signal: 'SIGINT' }, lines.join('\n'));
  assert.ok(!lines.includes('Stopping server...'));
  assert.ok(!lines.includes(RUNNING_LINE));
});

test('no token, view token or TLS password appears in any output', async (t) => {
  // Refused and malformed AUTH requests that carry the real tokens.
  const server = await startServer({ display: xvfb, viewToken: VIEW_TOKEN });
  t.after(async () => collect(await server.stop()));
  const attempts = [
    `AUTH ${TOKEN}x jpeg`, `AUTH x${VIEW_TOKEN} jpeg`, `AUTH ${TOKEN} png`, `AUTH ${TOKEN}`,
    `auth ${TOKEN} jpeg`, `AUTH ${TOKEN} jpeg ${'p'.repeat(260)}`, `AUTH ${VIEW_TOKEN}  jpeg`,
  ];
  for (const text of attempts) {
    const v = await connect(server.port);
    v.send(text);
    v.send(Buffer.from('P'));   // a binary frame before AUTH closes the connection
    await v.closed;
  }
  const r = await readyViewer(server, { token: VIEW_TOKEN });
  r.viewer.send(`AUTH ${TOKEN} jpeg`);   // a second AUTH closes the connection
  await r.viewer.closed;
  await server.waitLine(/^\[ws\] Connection closed: /, 2000);

  // Option errors and refusals that involve the tokens.
  for (const args of [
    ['--token', TOKEN, '--view-token', VIEW_TOKEN],
    ['--control', '--token', TOKEN, '--view-token', TOKEN],
    ['--control', '--token', TOKEN, '--view-token', `${VIEW_TOKEN} spaced`],
    ['--token', `${TOKEN} spaced`],
    ['--control', '--token', TOKEN, '--port', 'x'],
  ]) {
    const run = collect(await runProgram(args, { display: xvfb }));
    assert.equal(run.code, 2, run.lines.join('\n'));
  }
  const rejected = collect(await server.stop());
  assert.ok(rejected.lines.some((l) => l.startsWith('[auth] Rejected client ')));
  assert.ok(rejected.lines.some((l) => l.startsWith('[auth] Invalid request from client ')));
  assertNoSecrets(output, [TOKEN, VIEW_TOKEN, TLS_PASSWORD, WRONG_PASSWORD], 'output of this file');
});
