// The Windows program end to end under Wine, on the X display of the Windows stage: a viewer
// authenticates and receives the X screen, a later change reaches it as the changed tiles only
// (with those sharing their packet), clipboard text goes both ways with X clients, and Ctrl+C
// (SIGINT, a console Ctrl+C event under Wine) stops the program with exit code 0, and ends it
// before it serves when it comes while the server is being built; a standard output nobody reads
// holds up neither viewers nor control; the end of the session, told to the program's window, stops
// it like Ctrl+C; so does Ctrl+C when the program was started with Ctrl+C ignored; a stop with an
// output nobody reads waits for the last lines once, and lines still queued when the program ends
// abnormally come out. Runs in the Windows stage of scripts/test, which sets KVM_BUILD_DIR,
// KVM_TEST_LAUNCHER and DISPLAY (the Xvfb its Wine prefix is attached to: Wine's desktop process,
// which carries the clipboard to X, serves one display); elsewhere it is skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createInterface } from 'node:readline';
import path from 'node:path';
import {
  launcher, startServer, putPattern, tileError, until, TOKEN, RUNNING_LINE, buildDir, connect,
  startServerOnStalledOutput, freePort, serverBinary, runProgram,
} from './lib/harness.mjs';
import {
  msg, command, readyViewer, pasteClipboard, copyClipboard, assertNoSecrets, stopOnStalledOutput,
  assertOneWaitForTheLastLines, runAbortProbe, makeTlsFiles,
} from './lib/fixtures.mjs';

const skip = (launcher.length === 0 || !process.env.DISPLAY)
  && 'the Windows program runs only in the Windows stage';

// The screen: blocks in two colours over the whole display, then the same with one small
// rectangle inverted.
const blocks = (x, y) => (Math.floor(x / 40) * 2 + Math.floor(y / 24)) % 3 === 0;
const CHANGE = { x: 600, y: 330, width: 50, height: 30 };
const inChange = (x, y) => x >= CHANGE.x && x < CHANGE.x + CHANGE.width
  && y >= CHANGE.y && y < CHANGE.y + CHANGE.height;
const changed = (x, y) => blocks(x, y) !== inChange(x, y);

const SET_TEXT = 'win-clip-e2e Grüße\nzweite Zeile ☃';
const X_TEXT = 'copied by X under Wine ✓ win-clip-e2e';

test('the Windows program streams the X screen, then only what changed, shares the clipboard '
  + 'and stops on Ctrl+C with exit code 0', { skip }, async (t) => {
  const xvfb = process.env.DISPLAY;
  const [W, H] = execFileSync('xdotool', ['getdisplaygeometry'], { encoding: 'utf8', timeout: 5000 })
    .trim().split(/\s+/).map(Number);
  const first = putPattern(xvfb, { width: W, height: H, bit: blocks });
  // Wine cannot tell the session's connect state (WTSQuerySessionInformationW fails), which
  // the strict policy treats as a reason to suspend sharing: the lenient one shares.
  const server = await startServer({
    display: xvfb, args: ['--fps', '10', '--session-policy', 'backend'],
  });
  t.after(() => server.stop('SIGKILL'));

  // The first batch: the whole screen, as X shows it.
  const ready = await readyViewer(server);
  const { viewer } = ready;
  t.after(() => viewer.close());
  assert.deepEqual(ready.answers, ['OK CTRL', `MONITOR_LAYOUT 1 ${W} ${H} 0 0 ${W} ${H}`]);
  assert.deepEqual([ready.first.size.width, ready.first.size.height], [W, H]);
  const covered = ready.first.tiles.reduce((sum, tile) => sum + tile.width * tile.height, 0);
  assert.equal(covered, W * H);
  for (const tile of ready.first.tiles) {
    assert.ok(tileError(tile, first.pixel) < 8, `first batch, tile ${tile.x},${tile.y}`);
  }

  // A small change: the next batch with tiles holds those over the change, and only those.
  const second = putPattern(xvfb, { width: W, height: H, bit: changed });
  const next = await until('a batch with tiles after the change', async () => {
    const batch = await viewer.batch(10000);
    viewer.ack(batch.serial);
    return batch.tiles.length > 0 ? batch : undefined;
  });
  // A changed tile goes out with the tiles that shared its packet (a region of at most 2 x 2
  // tiles), so the batch is that one region: at most 512 x 512 pixels, around the change.
  const left = Math.min(...next.tiles.map((tl) => tl.x));
  const top = Math.min(...next.tiles.map((tl) => tl.y));
  const right = Math.max(...next.tiles.map((tl) => tl.x + tl.width));
  const bottom = Math.max(...next.tiles.map((tl) => tl.y + tl.height));
  assert.ok(right - left <= 512 && bottom - top <= 512,
    `tiles ${left},${top} to ${right},${bottom} for a change of ${CHANGE.width}x${CHANGE.height}`);
  assert.ok(left <= CHANGE.x && top <= CHANGE.y && right >= CHANGE.x + CHANGE.width
    && bottom >= CHANGE.y + CHANGE.height, `tiles ${left},${top} to ${right},${bottom} miss the change`);
  for (const tile of next.tiles) {
    assert.ok(tileError(tile, second.pixel) < 8, `second batch, tile ${tile.x},${tile.y}`);
  }

  // The clipboard, both ways, for the viewer in control.
  assert.equal(await command(viewer, 'G'), 'CTRL GRANTED');
  const epoch = ready.first.state.epoch;
  viewer.send(msg.clip({ epoch, serial: 1, op: 1, text: SET_TEXT }));
  const set = await viewer.next({ type: 'cR', timeoutMs: 8000 });
  assert.equal(set.setStatus, 1);
  await until('X to paste the viewer\'s text', async () => (await pasteClipboard(xvfb)) === SET_TEXT);

  const copy = await copyClipboard(xvfb, X_TEXT);
  t.after(() => copy.stop());
  let serial = 1;
  const got = await until('the viewer to read the X text', async () => {
    await new Promise((r) => setTimeout(r, 170));  // within the server's clipboard request rate
    viewer.send(msg.clip({ epoch, serial: ++serial, op: 2 }));
    const reply = await viewer.next({ type: 'cR', timeoutMs: 8000 });
    return reply.getStatus === 1 && reply.text === X_TEXT ? reply : undefined;
  });
  assert.equal(got.hasText, 1);

  // Ctrl+C.
  const { code, signal, lines, stderr } = await server.stop('SIGINT', 20000);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.ok(lines.indexOf('Stopping server...') > lines.indexOf(RUNNING_LINE), lines.join('\n'));
  assertNoSecrets([...lines, ...stderr], [TOKEN, SET_TEXT, X_TEXT, 'win-clip-e2e'], 'server output');
});

test('the Windows program with a standard output nobody reads serves viewers and answers '
  + 'control; its lines follow once the output moves', { skip }, async (t) => {
  const [W, H] = execFileSync('xdotool', ['getdisplaygeometry'], { encoding: 'utf8', timeout: 5000 })
    .trim().split(/\s+/).map(Number);
  putPattern(process.env.DISPLAY, { width: W, height: H, bit: blocks });
  const server = await startServerOnStalledOutput({
    display: process.env.DISPLAY, args: ['--fps', '10', '--session-policy', 'backend'], startMs: 60000,
  });
  t.after(() => server.stop('SIGKILL'));
  const a = await connect(server.port);
  const b = await connect(server.port);
  t.after(() => Promise.all([a.close(), b.close()]));
  assert.equal((await a.auth())[0], 'OK CTRL');
  const first = await a.batch(10000);
  assert.equal(first.tiles.reduce((sum, tile) => sum + tile.width * tile.height, 0), W * H);
  a.ack(first.serial);
  assert.equal(await command(a, 'G'), 'CTRL GRANTED');
  assert.equal((await b.auth())[0], 'OK CTRL');
  assert.equal(await command(b, 'G'), 'CTRL BUSY');
  assert.equal(await command(a, 'L'), 'CTRL RELEASED');
  assert.equal(await command(b, 'G'), 'CTRL GRANTED');

  const output = server.resumeOutput();
  await output.waitLine(/^\[control\] Released by: /, 20000);
  const { code, signal } = await server.stop('SIGINT', 20000);
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  await output.waitLine(/^Stopping server\.\.\.$/, 10000);
  const { lines } = output;
  assert.match(lines[0], /^Vimbrix v9 \/ /);
  const running = lines.indexOf(RUNNING_LINE);
  const granted = lines.findIndex((l, i) => i > running && l.startsWith('[control] Granted to: '));
  const stopping = lines.indexOf('Stopping server...');
  assert.ok(running > 0 && granted > running && stopping > granted, lines.join('\n'));
  assert.ok(!lines.some((l) => l.startsWith('[log] ')), lines.join('\n'));
});

test('the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION to the program\'s window) '
  + 'stops the Windows program like Ctrl+C', { skip }, async (t) => {
  const server = await startServer({
    display: process.env.DISPLAY, args: ['--session-policy', 'backend'],
  });
  t.after(() => server.stop('SIGKILL'));
  // Sends both messages as Windows does at a logoff, and prints each answer.
  const sender = path.join(buildDir, 'tests', 'e2e', 'kvm_session_end.exe');
  const answers = execFileSync(launcher[0], [...launcher.slice(1), sender], {
    encoding: 'utf8', timeout: 60000, env: { ...process.env, WINEDEBUG: '-all' },
  }).trim().split(/\r?\n/);
  assert.deepEqual(answers, ['QUERYENDSESSION 1', 'ENDSESSION 0']);
  await server.exited;  // by itself, without a signal
  const { code, signal, lines } = await server.stop('SIGKILL');
  assert.deepEqual({ code, signal }, { code: 0, signal: null });
  assert.ok(lines.indexOf('Stopping server...') > lines.indexOf(RUNNING_LINE), lines.join('\n'));
});

// The Linux process that runs a Windows program under Wine, found by its command line: the
// program, then its arguments, among them `mark`.
function wineProcessOf(program, mark) {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;  // ended meanwhile
    }
    if (args[0].endsWith(path.basename(program)) && args.includes(mark)) return Number(entry);
  }
  return undefined;
}

test('Ctrl+C stops the Windows program also when it was started with Ctrl+C ignored, an '
  + 'attribute it inherits from its parent', { skip }, async (t) => {
  const port = String(await freePort());
  const ignoring = path.join(buildDir, 'tests', 'e2e', 'kvm_ctrl_c_ignored.exe');
  const proc = spawn(launcher[0], [...launcher.slice(1), ignoring, serverBinary, '--port', port,
    '--control', '--session-policy', 'backend'], {
    stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, VIMBRIX_TOKEN: TOKEN },
  });
  const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
  let server;
  t.after(() => {
    if (server) try { process.kill(server, 'SIGKILL'); } catch { /* ended */ }
    proc.kill('SIGKILL');
  });
  const lines = [];
  createInterface({ input: proc.stdout }).on('line', (line) => lines.push(line));
  proc.stderr.resume();
  await until('the program to run', () => lines.includes(RUNNING_LINE) || proc.exitCode !== null,
    { timeoutMs: 60000 });
  assert.ok(lines.includes(RUNNING_LINE), lines.join('\n'));

  // Under Wine, SIGINT to the program's own process is a Ctrl+C event for it alone.
  server = wineProcessOf(serverBinary, port);
  assert.ok(server, 'the program\'s process');
  process.kill(server, 'SIGINT');
  const end = await until('the program to end after Ctrl+C', exited);
  assert.deepEqual(end, { code: 0, signal: null });
  assert.ok(lines.indexOf('Stopping server...') > lines.indexOf(RUNNING_LINE), lines.join('\n'));
});

test('Ctrl+C while the Windows program builds its server ends it without the running line or '
  + '"Stopping server..."', { skip }, async (t) => {
  // strace stands in for a Ctrl+C at a known moment: it sends SIGINT (a console Ctrl+C event
  // under Wine) to the thread that reads the TLS certificate, as it reads it, inside the
  // server's construction. (The port's bind is the wineserver's, out of the tracer's sight.)
  const dir = mkdtempSync(path.join(tmpdir(), 'kvm-win-start-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const { cert, key } = makeTlsFiles(dir, 'e2e-unused-password');
  const port = await freePort();
  const { code, signal, lines } = await runProgram(
    ['--port', String(port), '--tls-cert', cert, '--tls-key', key, '--session-policy', 'backend'], {
      env: { VIMBRIX_TOKEN: TOKEN }, display: process.env.DISPLAY, timeoutMs: 60000,
      wrapper: ['strace', '-f', '-qq', '-o', '/dev/null', '-P', cert, '-e', 'trace=read,pread64',
        '-e', 'inject=read,pread64:signal=SIGINT:when=1'],
    });
  // Ended by itself, by the default handler of the event (Wine's exits with 0, Windows' with
  // STATUS_CONTROL_C_EXIT), once the banner was out.
  assert.equal(signal, null, lines.join('\n'));
  assert.ok(lines[0]?.startsWith('Vimbrix v9 / '), lines.join('\n'));
  assert.ok(!lines.some((l) => l === RUNNING_LINE || l === 'Stopping server...'
    || l.startsWith('Listening:')), lines.join('\n'));
  assert.ok([0, 0xC000013A & 0xff].includes(code), `exit code ${code}`);
});

test('the Windows program with a standard output nobody reads waits for its last lines once on '
  + 'Ctrl+C, for at most 2 s in all, and ends with exit code 0 and the last metrics row', { skip }, async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'kvm-win-stop-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const metrics = path.join(dir, 'metrics.csv');
  const server = await startServerOnStalledOutput({
    display: process.env.DISPLAY, args: ['--session-policy', 'backend', '--metrics-csv', metrics],
    startMs: 60000,
  });
  t.after(() => server.stop('SIGKILL'));
  // Wine's own end of a process takes some of the time after the deadline.
  assertOneWaitForTheLastLines(await stopOnStalledOutput(server, 'SIGINT', metrics), 4500);
});

test('lines still queued when the Windows program ends abnormally (abort, an uncaught exception, '
  + 'an access violation) come out first', { skip }, async () => {
  const expected = Array.from({ length: 1000 }, (_, i) => `probe line ${i + 1}`);
  for (const how of ['abort', 'throw', 'fault']) {
    const { code, signal, lines } = await runAbortProbe(how);
    // Ended by itself with an error, not by the backstop.
    assert.ok(signal === null && code !== 0, `${how}: exit code ${code}, signal ${signal}`);
    assert.ok(lines.length === expected.length && lines.every((l, i) => l === expected[i]),
      `${how}: ${lines.length} of ${expected.length} lines, from "${lines[0]}" to "${lines.at(-1)}"`);
  }
});
