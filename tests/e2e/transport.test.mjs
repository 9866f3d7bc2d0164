// End-to-end tests of the WebSocket transport with a client we did not write (ws).
// They drive build/tests/e2e/kvm_transport_echo (KVM_BUILD_DIR overrides build/). For the
// Windows build, KVM_TEST_LAUNCHER is the command put before the program, as a JSON array
// (scripts/wine-run and its prefix): the program is then kvm_transport_echo.exe and the file
// names it is given are Wine's names for them (Z: is the Unix root).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.KVM_BUILD_DIR ?? path.join(here, '..', '..', 'build');
const launcher = process.env.KVM_TEST_LAUNCHER ? JSON.parse(process.env.KVM_TEST_LAUNCHER) : [];
const echoBinary = path.join(buildDir, 'tests', 'e2e',
                             launcher.length ? 'kvm_transport_echo.exe' : 'kvm_transport_echo');
const programPath = (file) => (launcher.length ? 'Z:' + file.replaceAll('/', '\\') : file);
const MiB4 = 4194304;

// Starts the echo server; resolves once it listens. `lines` collects its event lines.
function startEcho(args = [], env = {}) {
  const command = [...launcher, echoBinary, ...args];
  const proc = spawn(command[0], command.slice(1), {
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, VIMBRIX_TLS_PASSWORD: '', ...env },
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: proc.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...waiters]) if (w.re.test(line)) w.done(line);
  });
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const waitLine = (re, ms = 5000) => {
    const found = lines.find((l) => re.test(l));
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { re, done: (l) => { clearTimeout(timer); waiters.splice(waiters.indexOf(w), 1); resolve(l); } };
      const timer = setTimeout(() => {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`no line matching ${re} in:\n${lines.join('\n')}`));
      }, ms);
      waiters.push(w);
    });
  };
  const stop = async () => {
    proc.stdin.end();
    return exited;
  };
  const ready = Promise.race([
    waitLine(/^(LISTENING|ERROR) /, 10000),
    exited.then((code) => `EXIT ${code}`),
  ]);
  return ready.then((first) => {
    const m = /^LISTENING (\d+)$/.exec(first);
    return { port: m ? Number(m[1]) : 0, first, proc, lines, waitLine, stop, exited };
  });
}

// Opens a connection; resolves with the socket once open, rejects with the HTTP status
// when the upgrade is refused.
function connect(url, protocols = ['vimbrix9'], options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, protocols, options);
    ws.on('open', () => resolve(ws));
    ws.on('unexpected-response', (req, res) => {
      const err = new Error(`refused ${res.statusCode}`);
      err.status = res.statusCode;
      err.headers = res.headers;
      req.destroy();
      reject(err);
    });
    ws.on('error', reject);
  });
}

const nextMessage = (ws) =>
  new Promise((resolve, reject) => {
    ws.once('message', (data, isBinary) => resolve({ data, isBinary }));
    ws.once('close', (code) => reject(new Error(`closed ${code} before a message`)));
  });

const closed = (ws) => new Promise((resolve) => ws.once('close', (code) => resolve(code)));

// The server's id for this connection.
async function connectionId(ws) {
  const reply = nextMessage(ws);
  ws.send('id');
  const { data } = await reply;
  const m = /^id (\d+)$/.exec(data.toString());
  assert.ok(m, `unexpected reply ${data}`);
  return m[1];
}

let echo;
before(async () => {
  echo = await startEcho();
  assert.ok(echo.port > 0, echo.first);
});
after(async () => {
  assert.equal(await echo.stop(), 0);
});

test('upgrades: statuses for other paths, the callback\'s own status, Connection: close', async () => {
  const cases = [
    { target: '/other', protocols: ['vimbrix9'], status: 404 }, // refused by the callback
    { target: '/KVM', protocols: ['vimbrix9'], status: 404 }, // paths are case-sensitive
    { target: '/other', protocols: [], status: 404 }, // no subprotocol: matched by path
    { target: '/busy', protocols: ['vimbrix9'], status: 429 }, // any status of the callback
    { target: '/kvm', protocols: ['chat'], status: 400 }, // offers only another protocol
  ];
  for (const c of cases) {
    const err = await connect(`ws://127.0.0.1:${echo.port}${c.target}`, c.protocols).then(
      () => assert.fail(`${c.target} was accepted`),
      (e) => e,
    );
    assert.equal(err.status, c.status, `${c.target} ${c.protocols}`);
    assert.equal(err.headers.connection, 'close');
  }
  // A refused upgrade is no connection: the callback ran, the disconnect does not follow.
  const refused = echo.lines.filter((l) => /^UPGRADE \d+ busy$/.test(l)).map((l) => l.split(' ')[1]);
  assert.equal(refused.length, 1);
  assert.ok(!echo.lines.includes(`DISCONNECT ${refused[0]}`));
});

test('subprotocol vimbrix9 is echoed when offered, and absent when not', async () => {
  for (const [offered, expected] of [
    [['vimbrix9'], 'vimbrix9'],
    [['chat', 'vimbrix9'], 'vimbrix9'],
    [[], ''],
  ]) {
    const ws = await connect(`ws://127.0.0.1:${echo.port}/kvm`, offered);
    assert.equal(ws.protocol, expected);
    assert.notEqual(await connectionId(ws), '0');
    ws.close();
    await closed(ws);
  }
});

test('an incoming frame of 4,194,304 bytes is accepted; one byte more ends the connection', async () => {
  const ws = await connect(`ws://127.0.0.1:${echo.port}/kvm`);
  const big = Buffer.alloc(MiB4, 7);
  big[MiB4 - 1] = 9;
  const reply = nextMessage(ws);
  ws.send(big);
  const { data, isBinary } = await reply;
  assert.ok(isBinary);
  assert.equal(data.length, MiB4);
  assert.ok(data.equals(big));
  ws.close();
  await closed(ws);

  const over = await connect(`ws://127.0.0.1:${echo.port}/kvm`);
  const id = await connectionId(over);
  over.send(Buffer.alloc(MiB4 + 1));
  // The server answers 1009 (too big) and drops the rest: the client, still sending, may
  // see the reset before that close frame.
  assert.ok([1009, 1006].includes(await closed(over)));
  await echo.waitLine(new RegExp(`^DISCONNECT ${id}$`));
  assert.ok(!echo.lines.includes(`FRAME ${id} binary ${MiB4 + 1}`));
});

test('a close frame is its own event, before the disconnect', async () => {
  const ws = await connect(`ws://127.0.0.1:${echo.port}/kvm`);
  const id = await connectionId(ws);
  ws.close(1000, 'bye');
  assert.equal(await closed(ws), 1000);
  await echo.waitLine(new RegExp(`^DISCONNECT ${id}$`));
  const closeAt = echo.lines.indexOf(`CLOSEFRAME ${id}`);
  assert.ok(closeAt >= 0 && closeAt < echo.lines.indexOf(`DISCONNECT ${id}`));
});

test('abort: the peer sees a reset and no close frame, the disconnect callback runs once', async () => {
  const ws = await connect(`ws://127.0.0.1:${echo.port}/kvm`);
  const id = await connectionId(ws);
  const socketEvents = [];
  ws._socket.on('error', (e) => socketEvents.push(e.code));
  ws._socket.on('end', () => socketEvents.push('end'));
  ws.send('abort');
  assert.equal(await closed(ws), 1006); // closed without a close frame
  assert.deepEqual(socketEvents, ['ECONNRESET']);
  await echo.waitLine(new RegExp(`^DISCONNECT ${id}$`));
  assert.equal(echo.lines.filter((l) => l === `DISCONNECT ${id}`).length, 1);
  assert.ok(!echo.lines.includes(`CLOSEFRAME ${id}`));
});

test('two threads queueing at once: every frame arrives, each thread\'s in its order', async () => {
  const ws = await connect(`ws://127.0.0.1:${echo.port}/kvm`);
  const id = await connectionId(ws);
  const count = 3000;
  const got = { a: [], b: [] };
  const all = new Promise((resolve) => {
    ws.on('message', (data) => {
      const [tag, n] = data.toString().split(':');
      got[tag].push(Number(n));
      if (got.a.length + got.b.length === 2 * count) resolve();
    });
  });
  ws.send(`order ${count}`);
  await all;
  const expected = Array.from({ length: count }, (_, i) => i);
  assert.deepEqual(got.a, expected);
  assert.deepEqual(got.b, expected);
  await echo.waitLine(new RegExp(`^ORDER ${id} `));
  ws.close();
  await closed(ws);
});

test('40 connections at once: distinct ids, each gets its own echo, each disconnect once', async () => {
  const sockets = await Promise.all(
    Array.from({ length: 40 }, () => connect(`ws://127.0.0.1:${echo.port}/kvm`)),
  );
  const ids = await Promise.all(sockets.map(connectionId));
  assert.equal(new Set(ids).size, 40);
  const replies = await Promise.all(
    sockets.map((ws, i) => {
      const reply = nextMessage(ws);
      ws.send(Buffer.alloc(1000 + i, i));
      return reply;
    }),
  );
  replies.forEach(({ data }, i) => assert.ok(data.equals(Buffer.alloc(1000 + i, i))));
  await Promise.all(sockets.map((ws) => { ws.close(); return closed(ws); }));
  for (const id of ids) {
    await echo.waitLine(new RegExp(`^DISCONNECT ${id}$`));
    assert.equal(echo.lines.filter((l) => l === `DISCONNECT ${id}`).length, 1);
  }
});

test('an idle connection is pinged', async () => {
  const fast = await startEcho(['--ping-ms', '200']);
  try {
    const ws = await connect(`ws://127.0.0.1:${fast.port}/kvm`);
    await new Promise((resolve) => ws.once('ping', resolve));
    ws.close();
    await closed(ws);
  } finally {
    assert.equal(await fast.stop(), 0);
  }
});

test('stopping the server ends open connections and reports each disconnect', async () => {
  const srv = await startEcho();
  const sockets = await Promise.all([1, 2, 3].map(() => connect(`ws://127.0.0.1:${srv.port}/kvm`)));
  const ids = await Promise.all(sockets.map(connectionId));
  const ends = sockets.map(closed);
  assert.equal(await srv.stop(), 0);
  await Promise.all(ends);
  const stoppedAt = srv.lines.indexOf('STOPPED');
  for (const id of ids) {
    const at = srv.lines.indexOf(`DISCONNECT ${id}`);
    assert.ok(at >= 0 && at < stoppedAt, `DISCONNECT ${id}`);
  }
});

test('wss://: PKCS#12 bundles (modern and legacy ciphers), PEM pairs, a wrong password', async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'kvm-tls-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const f = (name) => path.join(dir, name);
  const arg = (name) => programPath(f(name));  // the name the server program is given
  const openssl = (...args) => execFileSync('openssl', args, { stdio: 'pipe' });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', f('key.pem'),
    '-out', f('cert.pem'), '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost');
  openssl('pkcs12', '-export', '-in', f('cert.pem'), '-inkey', f('key.pem'),
    '-out', f('modern.p12'), '-passout', 'pass:s3cret-pw');
  openssl('pkcs12', '-export', '-legacy', '-in', f('cert.pem'), '-inkey', f('key.pem'),
    '-out', f('legacy.p12'), '-passout', 'pass:s3cret-pw');
  openssl('pkey', '-in', f('key.pem'), '-aes256', '-passout', 'pass:s3cret-pw',
    '-out', f('key-enc.pem'));
  const ca = readFileSync(f('cert.pem'));

  const good = [
    { name: 'PKCS#12', args: ['--tls-cert', arg('modern.p12')], password: 's3cret-pw' },
    { name: 'PKCS#12 -legacy', args: ['--tls-cert', arg('legacy.p12')], password: 's3cret-pw' },
    { name: 'PEM pair', args: ['--tls-cert', arg('cert.pem'), '--tls-key', arg('key.pem')], password: '' },
    { name: 'PEM pair, encrypted key',
      args: ['--tls-cert', arg('cert.pem'), '--tls-key', arg('key-enc.pem')], password: 's3cret-pw' },
  ];
  for (const c of good) {
    const srv = await startEcho(c.args, { VIMBRIX_TLS_PASSWORD: c.password });
    try {
      assert.ok(srv.port > 0, `${c.name}: ${srv.first}`);
      const ws = await connect(`wss://127.0.0.1:${srv.port}/kvm`, ['vimbrix9'], { ca });
      assert.equal(ws.protocol, 'vimbrix9');
      assert.ok(['TLSv1.2', 'TLSv1.3'].includes(ws._socket.getProtocol()), c.name);
      const reply = nextMessage(ws);
      ws.send(Buffer.from('over tls'));
      assert.equal((await reply).data.toString(), 'over tls', c.name);
      ws.close();
      await closed(ws);
    } finally {
      assert.equal(await srv.stop(), 0);
    }
  }

  for (const bundle of ['modern.p12', 'legacy.p12']) {
    const srv = await startEcho(['--tls-cert', arg(bundle)], { VIMBRIX_TLS_PASSWORD: 'wrong-pw' });
    assert.equal(await srv.exited, 1);
    assert.match(srv.first, /^ERROR TLS: .*wrong password/);
    assert.ok(!srv.lines.join('\n').includes('wrong-pw'), 'the password is never printed');
  }
});

// A self-signed P-256 certificate for 127.0.0.1 and its key, in a folder removed after the test.
function certPair(t) {
  const dir = mkdtempSync(path.join(tmpdir(), 'kvm-tls-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const cert = path.join(dir, 'cert.pem');
  const key = path.join(dir, 'key.pem');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
    '-nodes', '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=localhost',
    '-addext', 'subjectAltName=IP:127.0.0.1'], { stdio: 'pipe' });
  return { dir, cert, key };
}

// A configuration file OpenSSL would act on, visibly: it caps every TLS context at TLS 1.2.
// (A planted file can as well name a module, which OpenSSL loads as a library.)
const PLANTED_CONF = 'openssl_conf = planted_init\n\n[planted_init]\nssl_conf = planted_ssl\n\n'
  + '[planted_ssl]\nsystem_default = planted_tls\n\n[planted_tls]\nMaxProtocol = TLSv1.2\n';

test('wss://: OpenSSL reads no configuration file, neither OPENSSL_CONF nor one at its own '
  + 'directory, which on Windows is under the system directory', async (t) => {
  const { dir, cert, key } = certPair(t);
  const planted = path.join(dir, 'planted.cnf');
  writeFileSync(planted, PLANTED_CONF);
  if (launcher.length) {
    // The directory the library has compiled in must be one only administrators can create:
    // under the system directory (C:/Windows/System32, drive_c/windows/system32 in the prefix).
    // OPENSSLDIR and MODULESDIR are each a text of their own in the program.
    const text = readFileSync(echoBinary).toString('latin1');
    const dirs = [...text.matchAll(/([ -~]*)\/(ssl\/certs|ossl-modules)\0/g)].map((m) => m[1]);
    assert.ok(dirs.length >= 2, 'the directories OpenSSL has compiled in');
    const system = 'C:/Windows/System32/';
    for (const dir of dirs) assert.ok(dir.startsWith(system), dir);
    const opensslDir = `${text.match(/([ -~]*\/ssl)\/certs\0/)[1]}`;
    const prefix = launcher[launcher.indexOf('--prefix') + 1];
    const inPrefix = path.join(prefix, 'drive_c', 'windows', 'system32', opensslDir.slice(system.length));
    mkdirSync(inPrefix, { recursive: true });
    writeFileSync(path.join(inPrefix, 'openssl.cnf'), PLANTED_CONF);
    t.after(() => rmSync(path.join(inPrefix, 'openssl.cnf'), { force: true }));
  }
  const srv = await startEcho(['--tls-cert', programPath(cert), '--tls-key', programPath(key)],
    { OPENSSL_CONF: programPath(planted) });
  try {
    assert.ok(srv.port > 0, srv.first);
    const ws = await connect(`wss://127.0.0.1:${srv.port}/kvm`, ['vimbrix9'], { ca: readFileSync(cert) });
    assert.equal(ws._socket.getProtocol(), 'TLSv1.3', 'the planted configuration was read');
    const reply = nextMessage(ws);
    ws.send(Buffer.from('no configuration'));
    assert.equal((await reply).data.toString(), 'no configuration');
    ws.close();
    await closed(ws);
  } finally {
    assert.equal(await srv.stop(), 0);
  }
});

test('wss://: batches from two threads with pings in between arrive whole and in order', { timeout: 20000 }, async (t) => {
  const { dir, cert, key } = certPair(t);
  const srv = await startEcho(['--tls-cert', programPath(cert), '--tls-key', programPath(key)]);
  try {
    const ws = await connect(`wss://127.0.0.1:${srv.port}/kvm`, ['vimbrix9'], { ca: readFileSync(cert) });
    const count = 2000;
    const got = { a: [], b: [] };
    const pongs = [];
    ws.on('pong', (data) => pongs.push(data.toString()));
    const all = new Promise((resolve) => {
      ws.on('message', (data) => {
        const [tag, n] = data.toString().split(':');
        got[tag].push(Number(n));
        const total = got.a.length + got.b.length;
        if (total % 100 === 0) ws.ping(`p${total / 100}`);
        if (total === 2 * count) resolve();
      });
    });
    ws.send(`order ${count}`);
    await all;
    const expected = Array.from({ length: count }, (_, i) => i);
    assert.deepEqual(got.a, expected);
    assert.deepEqual(got.b, expected);
    // Pongs keep the pings' order: once the last one is in, all are.
    const last = new Promise((resolve) => ws.on('pong', (data) => data.toString() === 'last' && resolve()));
    ws.ping('last');
    await last;
    assert.deepEqual(pongs, [...Array.from({ length: 40 }, (_, i) => `p${i + 1}`), 'last']);
    ws.close();
    await closed(ws);
  } finally {
    assert.equal(await srv.stop(), 0);
  }
});
