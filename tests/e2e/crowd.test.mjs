// One source against everyone else, with the real program: a peer that floods from one address
// must not keep viewers from another address out, nor fill the log, nor take the descriptors.
// Loopback aliases stand for other hosts: everything in 127.0.0.0/8 reaches 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer, connect as tcpConnect } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';
import { startXvfb, startServer, connect, putPattern, until } from './lib/harness.mjs';
import { readyViewer, makeTlsFiles } from './lib/fixtures.mjs';

const TLS_PASSWORD = 'e2e-crowd-tls-0042';

let xvfb;
let dir;
before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'vimbrix-e2e-crowd-'));
  xvfb = await startXvfb();
  putPattern(xvfb, '#446688');
});
after(async () => {
  await xvfb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

// Opens `perTick` TCP connections to `port` every 10 ms from 127.0.0.1 that send nothing (or
// `send`, once connected) and stay open until the server drops them or stop() is called.
function flood(port, perTick, send = null) {
  const open = new Set();
  let opened = 0;
  const timer = setInterval(() => {
    for (let i = 0; i < perTick; ++i) {
      const s = tcpConnect(port, '127.0.0.1');
      ++opened;
      open.add(s);
      s.on('error', () => {});
      s.once('close', () => open.delete(s));
      if (send) s.once('connect', () => s.write(send));
    }
  }, 10);
  return {
    opened: () => opened,
    stop() {
      clearInterval(timer);
      for (const s of open) s.destroy();
    },
  };
}

// A TCP relay on 127.0.0.1 to `port` that connects from `localAddress` and holds every chunk
// `delayMs` in each direction: a peer `2 * delayMs` of round trip away, on another address.
function delayingRelay(port, localAddress, delayMs) {
  const pairs = new Set();
  const server = createServer((client) => {
    const upstream = tcpConnect({ port, host: '127.0.0.1', localAddress });
    pairs.add(client).add(upstream);
    const relay = (from, to) => {
      from.on('data', (chunk) => setTimeout(() => to.destroyed || to.write(chunk), delayMs));
      from.on('end', () => setTimeout(() => to.destroyed || to.end(), delayMs));
      from.on('error', () => {});
      from.once('close', () => { pairs.delete(from); setTimeout(() => to.destroy(), delayMs); });
    };
    relay(client, upstream);
    relay(upstream, client);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port,
    close() {
      for (const s of pairs) s.destroy();
      return new Promise((done) => server.close(done));
    },
  })));
}

test('a TLS viewer 100 ms away still gets in while another address floods empty connections', { timeout: 120000 }, async (t) => {
  const files = makeTlsFiles(dir, TLS_PASSWORD);
  const server = await startServer({ display: xvfb, args: ['--tls-cert', files.p12],
    env: { VIMBRIX_TLS_PASSWORD: TLS_PASSWORD } });
  const relay = await delayingRelay(server.port, '127.0.0.2', 50);
  const empty = flood(server.port, 10);   // 1000 a second
  t.after(async () => {
    empty.stop();
    await relay.close();
    await server.stop();
  });
  // Long enough for the flood to have cycled the connections in handshake many times over.
  await until('the flood', () => empty.opened() >= 500);
  for (let i = 0; i < 5; ++i) {
    const viewer = await until(`TLS viewer ${i} through the relay`,
      connect(relay.port, { tls: true, ca: files.ca }));
    assert.equal((await viewer.auth())[0], 'OK CTRL', `viewer ${i}`);
    await viewer.close();
  }
  await server.waitLine(/^\[ws\] Too many connections in their handshake \(\d+, at most 64, 48 from one address\): dropping the oldest from 127\.0\.0\.1$/);
});

// Upgrades and resets as fast as it can, from one address, on `parallel` connections at once.
function hammer(port, parallel) {
  let running = true;
  let admitted = 0;
  let refused = 0;
  const loop = async () => {
    while (running) {
      await new Promise((resolve) => {
        const ws = new WebSocket(`ws://127.0.0.1:${port}/kvm`, ['vimbrix9']);
        ws.once('open', () => { ++admitted; ws.terminate(); resolve(); });
        ws.once('unexpected-response', (req, res) => { ++refused; req.destroy(); resolve(res); });
        ws.once('error', resolve);
      });
    }
  };
  const loops = Array.from({ length: parallel }, loop);
  return {
    counts: () => ({ admitted, refused }),
    stop() { running = false; return Promise.all(loops); },
  };
}

test('one address upgrading and resetting as fast as it can leaves room for another', { timeout: 60000 }, async (t) => {
  const server = await startServer({ display: xvfb });
  const h = hammer(server.port, 8);
  t.after(async () => {
    await h.stop();
    await server.stop();
  });
  await until(() => `2000 refusals (the flood has ${JSON.stringify(h.counts())})`,
    () => h.counts().refused >= 2000, { timeoutMs: 30000 });
  const before = h.counts().admitted;
  for (let i = 0; i < 3; ++i) {
    const ws = new WebSocket(`ws://127.0.0.1:${server.port}/kvm`, ['vimbrix9'], { localAddress: '127.0.0.2' });
    const status = await new Promise((resolve) => {
      ws.once('open', () => resolve(101));
      ws.once('unexpected-response', (req, res) => { req.destroy(); resolve(res.statusCode); });
      ws.once('error', (err) => resolve(err.message));
    });
    ws.terminate();
    assert.equal(status, 101, `upgrade ${i} from 127.0.0.2 (the flood has ${JSON.stringify(h.counts())})`);
  }
  // The flood itself still gets its own share: its burst of 16, then 1 a second.
  assert.ok(before >= 16, `the flood was admitted ${before} times`);
});

test('upgrade requests that fail print the first lines, then how many were left out', { timeout: 60000 }, async (t) => {
  const server = await startServer({ display: xvfb });
  t.after(() => server.stop());
  const from = server.lines.length;
  const count = 400;
  // 16 at a time: fewer than one address may hold in its handshake, so none is dropped and
  // each ends with its error.
  for (let i = 0; i < count; i += 16) {
    const closed = Array.from({ length: 16 }, (_, k) => new Promise((resolve) => {
      const s = tcpConnect(server.port, '127.0.0.1');
      s.on('error', () => {});
      s.once('close', resolve);
      // Half a bad method, half a request cut short: two of the lines a peer can cause.
      s.once('connect', () => ((i + k) % 2 ? s.end('GET / HTTP/1.1\r\nHost: a\r\n') : s.write('G(T / HTTP/1.1\r\n\r\n')));
    }));
    await until('connections closed by the server', Promise.all(closed));
  }
  // Every failure is either shown or counted in a line of its own, at the latest when the
  // 10 s period of the first one ends.
  const failed = /^\[ws\] Connection -?\d+: upgrade request: (bad method|partial message)$/;
  const summary = /^\[ws\] (\d+) more errors of connections that did not become viewers not shown$/;
  const lines = () => server.lines.slice(from);
  const shown = () => lines().filter((l) => failed.test(l)).length;
  const summaries = () => lines().map((l) => summary.exec(l)).filter(Boolean).map((m) => Number(m[1]));
  const total = () => shown() + summaries().reduce((a, b) => a + b, 0);
  await until(() => `all ${count} failures accounted for (${shown()} shown, left out ${summaries()})`,
    () => total() >= count, { timeoutMs: 25000 });
  assert.equal(total(), count);
  // At most 10 shown each period, and a period with lines left out ends with their count.
  assert.ok(summaries().length >= 1 && shown() <= 10 * summaries().length,
    `${shown()} shown, left out ${summaries()}`);
});

test('1100 slow upgrades under a limit of 64 descriptors: an honest viewer still gets in', { timeout: 60000 }, async (t) => {
  const server = await startServer({ display: xvfb });
  const slow = [];
  t.after(async () => {
    for (const s of slow) s.destroy();
    await server.stop();
  });
  execFileSync('prlimit', ['--pid', String(server.proc.pid), '--nofile=64:64']);
  for (let i = 0; i < 1100; ++i) {
    const s = tcpConnect(server.port, '127.0.0.1');
    s.on('error', () => {});
    s.once('connect', () => s.write('G'));   // and nothing more
    slow.push(s);
  }
  // Every one has been accepted, and dropped or kept waiting in its handshake.
  await until('the slow connections', Promise.all(slow.map((s) => new Promise((resolve) => {
    if (s.readyState === 'open') resolve();
    s.once('connect', resolve);
    s.once('close', resolve);
  }))));
  const r = await until('the honest viewer', readyViewer(server));
  assert.equal(r.answers[0], 'OK CTRL');
  await r.viewer.close();
});
