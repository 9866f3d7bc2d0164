// Fixtures of the end-to-end tests beyond the harness (harness.mjs): the viewer's command
// messages, a viewer taken to its first batch, an X client that records the events it
// receives (xev), screen content that keeps changing, the clipboard through X clients, TLS
// files made by openssl, the check that no secret reaches the program's output, and the end
// of a program whose output is held up (a stop, an abnormal end).
import assert from 'node:assert/strict';
import { spawn, execFile, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import { readFileSync, writeFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { connect, TOKEN, buildDir, launcher } from './harness.mjs';

const execFileP = promisify(execFile);

const displayOf = (display) => (display && typeof display === 'object' ? display.display : display);

// The environment of an X client on `display`.
export function xEnv(display, extra = {}) {
  return { ...process.env, DISPLAY: displayOf(display), ...extra };
}

// ---- viewer messages ----

// Normalized coordinate (0..65535) that the server maps back to pixel `px` of a side of
// `size` pixels: the smallest n with floor((size - 1) * n / 65535) = px.
export function normalized(px, size) {
  return Math.ceil((px * 65535) / (size - 1));
}

export const msg = {
  key(down, vk) {
    const b = Buffer.alloc(4);
    b[0] = 0x4b; b[1] = down ? 1 : 0; b.writeUInt16LE(vk, 2);
    return b;
  },
  // kind 0 move, 1 press, 2 release; button 1 left, 2 right, 3 middle; x, y normalized.
  mouse(kind, button, nx, ny) {
    const b = Buffer.alloc(7);
    b[0] = 0x4d; b[1] = kind; b[2] = button; b.writeUInt16LE(nx, 3); b.writeUInt16LE(ny, 5);
    return b;
  },
  wheel(delta) {
    const b = Buffer.alloc(3);
    b[0] = 0x57; b.writeInt16LE(delta, 1);
    return b;
  },
  shortcut(...vks) {
    return Buffer.from([0x59, vks.length, ...vks]);
  },
  text(serial, text) {
    const utf8 = Buffer.from(text, 'utf8');
    const b = Buffer.alloc(8 + utf8.length);
    b[0] = 0x58; b[1] = 1; b.writeUInt32LE(serial, 2); b.writeUInt16LE(utf8.length, 6);
    utf8.copy(b, 8);
    return b;
  },
  // op 1 set, 2 read, 3 both.
  clip({ epoch, serial, op, known = 0, text = '' }) {
    const utf8 = Buffer.from(text, 'utf8');
    const b = Buffer.alloc(15 + utf8.length);
    b[0] = 0x63; b[1] = 0x51; b.writeUInt32LE(epoch, 2); b.writeUInt32LE(serial, 6);
    b[10] = op; b.writeUInt32LE(known, 11);
    utf8.copy(b, 15);
    return b;
  },
};

// Sends a one-letter command and resolves with the next text answer.
export async function command(viewer, letter, timeoutMs = 5000) {
  viewer.send(Buffer.from(letter));
  return viewer.next({ binary: false, timeoutMs });
}

// Connects, authenticates and takes the first batch (acknowledged unless ack is false).
// -> {viewer, id (the server's connection id, from its log), answers, first}
export async function readyViewer(server, { token = TOKEN, ack = true, tls = false, ca, address } = {}) {
  const from = server.lines.length;
  const viewer = await connect(server.port, { tls, ca, from: address });
  const answers = await viewer.auth(token);
  if (!answers[0]?.startsWith('OK ')) {
    await viewer.close();
    throw new Error(`authentication refused: ${JSON.stringify(answers)}`);
  }
  const line = await server.waitLine(/^\[client\] Authenticated: -?\d+ control=/, 5000, from);
  const id = line.split(' ')[2];
  const first = await viewer.batch();
  if (ack) viewer.ack(first.serial);
  return { viewer, id, answers, first };
}

// Closes a viewer and waits until the server has removed its connection.
export async function closeViewer(server, ready) {
  await ready.viewer.close();
  await server.waitLine(new RegExp(`^\\[ws\\] Connection closed: ${ready.id}$`), 5000);
}

// Takes batches (each stamped with its arrival time `at`) and acknowledges each until stop()
// or the end of the connection. `onBatch(batch)` sees each batch before its acknowledgement
// and may return a delay in ms to wait before sending it. With `keep` false, `batches` stays
// empty (for a caller that has taken what it needs from each).
// -> {batches, error, stop(): Promise<batches>}: `error` is what ended the loop before stop():
// the connection's end (err.closed), a malformed message or what onBatch threw; stop() rejects
// with the latter two.
export function ackLoop(viewer, onBatch = () => 0, { keep = true } = {}) {
  let running = true;
  const batches = [];
  const pending = new Set();
  const loop = { batches, error: null };
  const done = (async () => {
    while (running) {
      try {
        let b;
        try {
          b = await viewer.batch(200);   // a batch not complete by then stays queued
        } catch (err) {
          if (err.timeout) continue;
          throw err;
        }
        b.at = Date.now();
        if (keep) batches.push(b);
        const delay = onBatch(b) ?? 0;
        if (delay > 0) {
          const t = setTimeout(() => { pending.delete(t); if (!viewer.closeInfo) viewer.ack(b.serial); }, delay);
          pending.add(t);
        } else {
          viewer.ack(b.serial);
        }
      } catch (err) {
        if (running) loop.error = err;
        if (err.closed) return;
        throw err;
      }
    }
  })();
  done.catch(() => {});   // reported by stop() and `error`, not as an unhandled rejection
  loop.stop = async () => {
    running = false;
    try {
      await done;
    } finally {
      for (const t of pending) clearTimeout(t);
    }
    return batches;
  };
  return loop;
}

// Bytes the kernel holds unsent on the TCP socket from local port `localPort` to
// `remotePort` on this machine (its send queue in /proc/net/tcp); null when there is none.
export function tcpSendQueue(localPort, remotePort) {
  for (const line of readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length < 5) continue;
    const port = (addr) => parseInt(addr.split(':')[1], 16);
    if (port(f[1]) === localPort && port(f[2]) === remotePort) return parseInt(f[4].split(':')[0], 16);
  }
  return null;
}

// ---- an X client that records its events ----

function parseXevEvent(text) {
  const head = /^(\w+) event, serial \d+, synthetic (\w+), window (0x[0-9a-f]+),/.exec(text);
  if (!head) return null;
  const ev = { type: head[1], synthetic: head[2] === 'YES', window: head[3], text: '' };
  let m;
  if ((m = /time \d+, \((-?\d+),(-?\d+)\), root:\((-?\d+),(-?\d+)\)/.exec(text))) {
    [ev.x, ev.y, ev.rootX, ev.rootY] = m.slice(1).map(Number);
  }
  if ((m = /state (0x[0-9a-f]+)/.exec(text))) ev.state = parseInt(m[1], 16);
  if ((m = /\bbutton (\d+)/.exec(text))) ev.button = Number(m[1]);
  if ((m = /keycode (\d+) \(keysym (0x[0-9a-f]+), ([^)]*)\)/.exec(text))) {
    ev.keycode = Number(m[1]);
    ev.keysym = parseInt(m[2], 16);
    ev.keyname = m[3];
  }
  if ((m = /XmbLookupString gives (\d+) bytes: (?:\(([0-9a-f ]+)\))?/.exec(text)) && m[2]) {
    ev.text = Buffer.from(m[2].trim().split(/\s+/).map((h) => parseInt(h, 16))).toString('utf8');
  }
  return ev;
}

// Starts xev with a window of its own at `geometry` (no window manager: it stays there) and
// resolves once the window is mapped. The X server's focus follows the pointer, so keys
// reach the window while the pointer is inside it.
// -> {window, events, mark(), waitEvent(pred, {from, timeoutMs}), since(from), stop()}
export async function startXev(display, { geometry = '400x300+0+0' } = {}) {
  const proc = spawn('xev', ['-geometry', geometry, '-event', 'keyboard', '-event', 'mouse',
    '-event', 'button', '-event', 'structure'], {
    env: xEnv(display, { LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' }), stdio: ['ignore', 'pipe', 'pipe'],
  });
  const events = [];
  const waiters = new Set();
  let block = [];
  let window = null;
  // xev writes a blank line, then the event's lines: an event is complete once its last line
  // arrived, so it is parsed again with every line and the waiters look at each state.
  createInterface({ input: proc.stdout }).on('line', (line) => {
    const outer = /^Outer window is (0x[0-9a-f]+)/.exec(line);
    if (outer) window = outer[1];
    if (line.trim() === '') {
      block = [];
      return;
    }
    block.push(line);
    const ev = parseXevEvent(block.join('\n'));
    if (!ev) return;
    if (block.length === 1) events.push(ev);
    else Object.assign(events[events.length - 1], ev);
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((resolve) => proc.once('exit', resolve));

  const waitEvent = (pred, { from = 0, timeoutMs = 5000 } = {}) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const i = events.findIndex((e, k) => k >= from && pred(e));
        if (i >= 0) { finish(); resolve(events[i]); }
      };
      const finish = () => { clearTimeout(timer); waiters.delete(check); };
      const timer = setTimeout(() => {
        finish();
        reject(new Error(`no matching X event within ${timeoutMs} ms; events since ${from}:\n`
          + events.slice(from).map((e) => JSON.stringify(e)).join('\n')));
      }, timeoutMs);
      waiters.add(check);
      check();
    });

  const xev = {
    proc,
    events,
    get window() { return window; },
    mark: () => events.length,
    since: (from) => events.slice(from),
    waitEvent,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
  try {
    await waitEvent((e) => e.type === 'MapNotify', { timeoutMs: 5000 });
  } catch (err) {
    await xev.stop();
    throw err;
  }
  return xev;
}

// ---- screen content ----

// Writes an XBM of width x height random bits (fixed seed) to `file`: content that JPEG
// cannot compress much, so each full-screen batch carries about a megabyte.
export function writeNoiseBitmap(file, { width = 640, height = 360, seed = 12345 } = {}) {
  let s = seed;
  const rnd = () => { s = (Math.imul(s, 1103515245) + 12345) >>> 0; return s >>> 16; };
  const bytes = [];
  const perRow = Math.ceil(width / 8);
  for (let i = 0; i < perRow * height; i++) bytes.push(`0x${(rnd() & 0xff).toString(16).padStart(2, '0')}`);
  writeFileSync(file, `#define n_width ${width}\n#define n_height ${height}\n`
    + `static unsigned char n_bits[] = {\n${bytes.join(',')}};\n`);
  return file;
}

// Changes the root window again and again until stop(): solid colours, or `bitmap` with
// colours swapped each time. -> {changes(), stop(): Promise}
export function screenChanger(display, { bitmap = null, intervalMs = 100,
  colors = ['#d02020', '#20a040', '#2040d0', '#e0e020'] } = {}) {
  let running = true;
  let count = 0;
  const env = xEnv(display);
  const done = (async () => {
    while (running) {
      const a = colors[count % colors.length];
      const b = colors[(count + 1) % colors.length];
      const args = bitmap ? ['-bitmap', bitmap, '-fg', a, '-bg', b] : ['-solid', a];
      await execFileP('xsetroot', args, { env, timeout: 5000 });
      count++;
      await new Promise((r) => setTimeout(r, intervalMs));
    }
  })();
  return { changes: () => count, stop: async () => { running = false; await done; } };
}

// The sum of every quantization value of a JPEG's tables: larger for a lower quality.
export function jpegQuantSum(jpegBytes) {
  const b = Buffer.from(jpegBytes);
  let sum = 0;
  let tables = 0;
  for (let i = 2; i + 4 <= b.length;) {
    if (b[i] !== 0xff) throw new Error(`JPEG marker expected at ${i}`);
    const marker = b[i + 1];
    if (marker === 0xda) break;                     // start of scan: the tables came before
    const len = b.readUInt16BE(i + 2);
    if (marker === 0xdb) {
      for (let p = i + 4; p < i + 2 + len;) {
        const wide = b[p] >> 4;
        for (let k = 0; k < 64; k++) sum += wide ? b.readUInt16BE(p + 1 + 2 * k) : b[p + 1 + k];
        p += 1 + 64 * (wide ? 2 : 1);
        tables++;
      }
    }
    i += 2 + len;
  }
  if (tables === 0) throw new Error('no quantization table');
  return sum;
}

// ---- clipboard through a real X client ----

// The text of the CLIPBOARD selection as another X client pastes it.
export async function pasteClipboard(display) {
  const { stdout } = await execFileP('xclip', ['-o', '-selection', 'clipboard'],
    { env: xEnv(display), timeout: 5000, encoding: 'buffer' });
  return stdout.toString('utf8');
}

// Another X client copies `text` to CLIPBOARD and keeps serving it until stop().
export async function copyClipboard(display, text) {
  const proc = spawn('xclip', ['-quiet', '-i', '-selection', 'clipboard'],
    { env: xEnv(display), stdio: ['pipe', 'ignore', 'pipe'] });
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  let err = '';
  const ready = new Promise((resolve, reject) => {
    proc.stderr.on('data', (d) => {
      err += d;
      if (err.includes('Waiting for selection requests')) resolve();
    });
    proc.once('exit', (code) => reject(new Error(`xclip ended (${code}): ${err}`)));
  });
  proc.stdin.end(Buffer.from(text, 'utf8'));
  await ready;
  return {
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM');
      await exited;
    },
  };
}

// ---- TLS files ----

// A CA, a server certificate for 127.0.0.1 signed by it and its key, as PEM files and as a
// PKCS#12 bundle protected by `password`, in `dir`.
// -> {ca (PEM text), caFile, cert, key, encryptedKey, p12}
export function makeTlsFiles(dir, password) {
  const f = (name) => path.join(dir, name);
  const run = (args, env = {}) =>
    execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'], timeout: 20000,
      env: { ...process.env, ...env } });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', f('ca.key'), '-out', f('ca.pem'), '-days', '2',
    '-subj', '/CN=vimbrix e2e test CA']);
  run(['req', ...ec, '-keyout', f('server.key'), '-out', f('server.csr'), '-subj', '/CN=127.0.0.1']);
  writeFileSync(f('ext.cnf'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n'
    + 'extendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', f('server.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca.key'),
    '-CAcreateserial', '-out', f('server.pem'), '-days', '2', '-extfile', f('ext.cnf')]);
  run(['pkcs12', '-export', '-in', f('server.pem'), '-inkey', f('server.key'),
    '-certfile', f('ca.pem'), '-out', f('server.p12'), '-passout', 'env:E2E_P12_PASSWORD'],
  { E2E_P12_PASSWORD: password });
  run(['pkey', '-in', f('server.key'), '-aes256', '-out', f('server-enc.key'),
    '-passout', 'env:E2E_P12_PASSWORD'], { E2E_P12_PASSWORD: password });
  return {
    ca: readFileSync(f('ca.pem'), 'utf8'),
    caFile: f('ca.pem'),
    cert: f('server.pem'),
    key: f('server.key'),
    encryptedKey: f('server-enc.key'),
    p12: f('server.p12'),
  };
}

// ---- secrets ----

// Fails when any line contains any of the secrets (empty ones are skipped).
export function assertNoSecrets(lines, secrets, what = 'output') {
  for (const secret of secrets) {
    if (!secret) continue;
    const hit = lines.find((l) => l.includes(secret));
    if (hit !== undefined) {
      throw new Error(`a secret (${secret.length} characters) appears in the ${what}: `
        + hit.split(secret).join('<secret>'));
    }
  }
}

// ---- the end of a program whose output is held up ----

// Stops a server started on a stalled output (startServerOnStalledOutput) with --metrics-csv
// `metricsFile`, and measures how long its process went on after the server's end (its last
// metrics row, the file's last write): the wait for its last lines.
// -> {code, signal, waitMs, signalledAt (ms, wall clock), lastWriteAt, rows (the file's lines)}
export async function stopOnStalledOutput(server, signal, metricsFile) {
  let exitedAt = null;
  server.proc.once('exit', () => { exitedAt = Date.now(); });
  const signalledAt = Date.now();
  const { code, signal: killedBy } = await server.stop(signal, 60000);
  const lastWriteAt = statSync(metricsFile).mtimeMs;
  const rows = readFileSync(metricsFile, 'latin1').split('\r\n');
  return { code, signal: killedBy, waitMs: exitedAt - lastWriteAt, signalledAt, lastWriteAt, rows };
}

// What a stop on a stalled output (`end`, from stopOnStalledOutput) must show: exit code 0, the
// server's last metrics row written whole after the stop request, and one wait for the last
// lines, until their one deadline of 2 s (not 2 s in the main block, again in main and again at
// exit), ended less than `maxWaitMs` after the server's end.
export function assertOneWaitForTheLastLines(end, maxWaitMs) {
  assert.deepEqual({ code: end.code, signal: end.signal }, { code: 0, signal: null });
  assert.ok(end.lastWriteAt >= end.signalledAt - 50,
    `last write ${end.signalledAt - end.lastWriteAt} ms before the stop`);
  assert.equal(end.rows.at(-1), '');
  assert.match(end.rows.at(-2), /^\d+(,\d+){11}$/);
  assert.ok(end.waitMs >= 1500 && end.waitMs < maxWaitMs, `waited ${end.waitMs} ms after the server's end`);
}

// Runs kvm_abort_probe (`how`: abort, throw or, on Windows, fault), which ends abnormally while
// the lines it logged last are still queued behind its held-up output, and reads that output
// only from its cue on standard error ("ending") on.
// -> {code, signal, lines (without the filler)}
export async function runAbortProbe(how) {
  const probe = path.join(buildDir, 'tests', 'e2e',
    launcher.length ? 'kvm_abort_probe.exe' : 'kvm_abort_probe');
  const options = { stdio: ['ignore', 'pipe', 'pipe'] };
  const proc = launcher.length
    ? spawn(launcher[0], [...launcher.slice(1), probe, how], options)
    : spawn(probe, [how], options);
  const closed = new Promise((resolve) => proc.once('close', (code, signal) => resolve({ code, signal })));
  const lines = [];
  let reading = false;
  const read = () => {
    if (reading) return;
    reading = true;
    createInterface({ input: proc.stdout }).on('line', (line) => {
      if (!line.startsWith('filler ')) lines.push(line);
    });
  };
  createInterface({ input: proc.stderr }).on('line', (line) => { if (line === 'ending') read(); });
  proc.once('exit', read);  // the output is read to its end however the probe ended
  const backstop = setTimeout(() => proc.kill('SIGKILL'), 120000);
  const { code, signal } = await closed;
  clearTimeout(backstop);
  return { code, signal, lines };
}
