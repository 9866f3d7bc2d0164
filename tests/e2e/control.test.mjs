// Control ownership and input reaching a real X client, viewers that are slow or stop
// reading, the adaptive level and the metrics file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  startXvfb, startServer, putPattern, decodeJpeg, until, TOKEN, VIEW_TOKEN,
} from './lib/harness.mjs';
import {
  msg, normalized, command, readyViewer, closeViewer, ackLoop, startXev, writeNoiseBitmap,
  screenChanger, assertNoSecrets, jpegQuantSum, tcpSendQueue,
} from './lib/fixtures.mjs';

const W = 1280;
const H = 720;
// Text typed by the controlling viewer, and text that viewers without control try to type.
const TYPED = 'Sé€😀Ж-e2e';
const DROPPED_TEXT = 'dropped-text-e2e';

let xvfb;
let xev;
let server;
const servers = [];
let dir;

const move = (x, y) => msg.mouse(0, 0, normalized(x, W), normalized(y, H));
const press = (button, x, y) => msg.mouse(1, button, normalized(x, W), normalized(y, H));
const release = (button, x, y) => msg.mouse(2, button, normalized(x, W), normalized(y, H));
const keyTap = (vk) => [msg.key(true, vk), msg.key(false, vk)];

// The input events of xev, in a form that compares well.
const INPUT_TYPES = new Set(['KeyPress', 'KeyRelease', 'ButtonPress', 'ButtonRelease', 'MotionNotify']);
const describeEvent = (e) => {
  if (e.type === 'MotionNotify') return `Motion ${e.rootX},${e.rootY}`;
  if (e.type.startsWith('Button')) return `${e.type} ${e.button} ${e.rootX},${e.rootY}`;
  return `${e.type} ${e.keyname}`;
};
const inputSince = (from) => xev.since(from).filter((e) => INPUT_TYPES.has(e.type) && !e.synthetic);

async function start(args, options = {}) {
  const s = await startServer({ display: xvfb, args, ...options });
  servers.push(s);
  return s;
}

// A ready viewer of server `s` that is closed when test `t` ends, also when it fails, so that
// the next test starts with nobody in control.
async function viewerFor(t, s, options) {
  const r = await readyViewer(s, options);
  t.after(() => closeViewer(s, r).catch(() => {}));
  return r;
}

// Puts the pointer at (x, y) inside the xev window through the viewer, so that keys go there.
// It goes to a neighbouring pixel first: a move to where the pointer already is sends nothing.
async function pointInside(viewer, x = 300, y = 250) {
  const from = xev.mark();
  viewer.send(move(x + 5, y + 5));
  viewer.send(move(x, y));
  await xev.waitEvent((e) => e.type === 'MotionNotify' && e.rootX === x && e.rootY === y, { from });
}

before(async () => {
  dir = mkdtempSync(path.join(tmpdir(), 'vimbrix-e2e-control-'));
  xvfb = await startXvfb({ width: W, height: H });
  putPattern(xvfb, '#336699');
  xev = await startXev(xvfb, { geometry: '400x300+100+100' });
  server = await start(['--fps', '10'], { viewToken: VIEW_TOKEN });
});

after(async () => {
  const lines = [];
  for (const s of servers) {
    const r = await s.stop();
    lines.push(...r.lines, ...r.stderr);
  }
  await xev?.stop();
  await xvfb?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
  assertNoSecrets(lines, [TOKEN, VIEW_TOKEN, TYPED, DROPPED_TEXT], 'server output');
});

test('control goes to one viewer with the control token at a time', async (t) => {
  const view = await viewerFor(t, server, { token: VIEW_TOKEN });
  assert.equal(view.answers[0], 'OK VIEW');
  assert.equal(await command(view.viewer, 'G'), 'CTRL BUSY', 'view-only, nobody in control');

  const a = await viewerFor(t, server);
  const b = await viewerFor(t, server);
  assert.equal(a.answers[0], 'OK CTRL');
  assert.match(a.answers[1], /^MONITOR_LAYOUT 1 1280 720 0 0 1280 720$/);
  const from = server.lines.length;
  assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED');
  await server.waitLine(new RegExp(`^\\[control\\] Granted to: ${a.id}$`), 2000, from);
  assert.equal(await command(b.viewer, 'G'), 'CTRL BUSY', 'no hand-over while a owns control');
  assert.equal(await command(view.viewer, 'G'), 'CTRL BUSY');
  assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED', 'the owner is granted again');

  // 'L' from a viewer that does not own control is answered and changes nothing.
  assert.equal(await command(b.viewer, 'L'), 'CTRL RELEASED');
  assert.equal(await command(b.viewer, 'G'), 'CTRL BUSY');

  const released = server.lines.length;
  assert.equal(await command(a.viewer, 'L'), 'CTRL RELEASED');
  await server.waitLine(new RegExp(`^\\[control\\] Released by: ${a.id}$`), 2000, released);
  assert.equal(await command(b.viewer, 'G'), 'CTRL GRANTED');
  assert.equal(await command(b.viewer, 'L'), 'CTRL RELEASED');
  for (const v of [view, a, b]) await closeViewer(server, v);
});

test("the owner's pointer, buttons, wheel, keys, shortcut and text reach an X window", async (t) => {
  const a = await viewerFor(t, server);
  assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED');
  await pointInside(a.viewer, 300, 250);

  const from = xev.mark();
  a.viewer.send(press(1, 300, 250));
  a.viewer.send(release(1, 300, 250));
  // A press elsewhere moves there first. Viewer buttons 2 (right) and 3 (middle) are
  // X buttons 3 and 2.
  a.viewer.send(press(2, 320, 270));
  a.viewer.send(release(2, 320, 270));
  a.viewer.send(press(3, 340, 280));
  a.viewer.send(release(3, 340, 280));
  a.viewer.send(msg.wheel(1));
  a.viewer.send(msg.wheel(-2));
  for (const m of keyTap(0x41)) a.viewer.send(m);          // A
  a.viewer.send(msg.key(true, 0x26));                        // Up arrow, held...
  a.viewer.send(msg.key(false, 0x26));                       // ...and released
  a.viewer.send(msg.key(false, 0x42));                       // B up, never pressed: ignored
  a.viewer.send(msg.shortcut(0x11, 0x43));                   // Ctrl+C
  a.viewer.send(msg.shortcut(0x11, 0x10, 0x54));             // Ctrl+Shift+T
  for (const m of keyTap(0x4d)) a.viewer.send(m);            // M: end marker
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'm', { from });

  assert.deepEqual(inputSince(from).map(describeEvent), [
    'ButtonPress 1 300,250', 'ButtonRelease 1 300,250',
    'Motion 320,270', 'ButtonPress 3 320,270', 'ButtonRelease 3 320,270',
    'Motion 340,280', 'ButtonPress 2 340,280', 'ButtonRelease 2 340,280',
    'ButtonPress 4 340,280', 'ButtonRelease 4 340,280',
    'ButtonPress 5 340,280', 'ButtonRelease 5 340,280',
    'ButtonPress 5 340,280', 'ButtonRelease 5 340,280',
    'KeyPress a', 'KeyRelease a', 'KeyPress Up', 'KeyRelease Up',
    'KeyPress Control_L', 'KeyPress c', 'KeyRelease c', 'KeyRelease Control_L',
    'KeyPress Control_L', 'KeyPress Shift_L', 'KeyPress T', 'KeyRelease T',
    'KeyRelease Shift_L', 'KeyRelease Control_L',
    'KeyPress m', 'KeyRelease m',
  ]);
  // The shortcut's letter arrives with its modifiers down.
  const c = inputSince(from).find((e) => e.type === 'KeyPress' && e.keyname === 'c');
  assert.equal(c.state & 0x4, 0x4, 'Control held during Ctrl+C');

  // Text: typed as characters whatever the layout, answered with the count of code points.
  let mark = xev.mark();
  a.viewer.send(msg.text(1, TYPED));
  const reply = await a.viewer.next({ type: 'I' });
  assert.deepEqual([reply.serial, reply.status, reply.count], [1, 0, [...TYPED].length]);
  const typedEvents = () => inputSince(mark).filter((e) => e.type === 'KeyPress').map((e) => e.text).join('');
  // Every character pressed and released.
  const count = (type) => inputSince(mark).filter((e) => e.type === type).length;
  await xev.waitEvent(() => typedEvents() === TYPED && count('KeyRelease') === count('KeyPress'),
    { from: mark });

  // The same message again is answered with the same reply and not typed again; a serial
  // out of sequence is refused with status 4.
  mark = xev.mark();
  a.viewer.send(msg.text(1, TYPED));
  assert.deepEqual((await a.viewer.next({ type: 'I' })).raw, reply.raw);
  a.viewer.send(msg.text(3, 'x'));
  const skipped = await a.viewer.next({ type: 'I' });
  assert.deepEqual([skipped.serial, skipped.status, skipped.count], [3, 4, 0]);
  for (const m of keyTap(0x4d)) a.viewer.send(m);
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'm', { from: mark });
  assert.deepEqual(inputSince(mark).map(describeEvent), ['KeyPress m', 'KeyRelease m']);

  // A held Shift is lifted while text is typed, so the character comes out as sent, and
  // pressed again afterwards.
  mark = xev.mark();
  a.viewer.send(msg.key(true, 0xa0));                        // left Shift down
  a.viewer.send(msg.text(2, 'q'));
  const shifted = await a.viewer.next({ type: 'I' });
  assert.deepEqual([shifted.status, shifted.count], [0, 1]);
  a.viewer.send(msg.key(false, 0xa0));
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'Shift_L'
    && inputSince(mark).filter((k) => k.keyname === 'Shift_L').length === 4, { from: mark });
  const seq = inputSince(mark);
  assert.deepEqual(seq.map(describeEvent), ['KeyPress Shift_L', 'KeyRelease Shift_L',
    'KeyPress q', 'KeyRelease q', 'KeyPress Shift_L', 'KeyRelease Shift_L']);
  const q = seq.find((e) => e.type === 'KeyPress' && e.text === 'q');
  assert.equal(q.state & 0x1, 0, 'Shift is up while the character is typed');

  assert.equal(await command(a.viewer, 'L'), 'CTRL RELEASED');
  await closeViewer(server, a);
});

// More distinct characters than the x11 input has spare keycodes (32 Cyrillic letters) among
// ASCII letters typed through their own keys: a spare is rebound only once xev has had time
// to translate its last press, so no press arrives as another character.
test('a long text is typed as sent, or cut at the time limit with the exact count typed', async (t) => {
  const a = await viewerFor(t, server);
  assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED');
  await pointInside(a.viewer, 300, 250);
  // 256 code points: all typed, or cut at the time limit (status 2); either way the count
  // tells exactly how many characters the X client got, and they are the text's beginning.
  const long = [...Array(256)].map((_, i) => String.fromCodePoint(
    i % 3 === 0 ? 0x430 + (i % 32) : 0x61 + (i % 26))).join('');
  const mark = xev.mark();
  a.viewer.send(msg.text(1, long));
  const reply = await a.viewer.next({ type: 'I' });
  for (const m of keyTap(0x1b)) a.viewer.send(m);            // Escape: end marker
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'Escape', { from: mark });
  const presses = inputSince(mark).filter((e) => e.type === 'KeyPress');
  assert.equal(presses.pop().keyname, 'Escape');
  assert.ok(reply.status === 0 ? reply.count === 256
    : reply.status === 2 && reply.count > 0 && reply.count < 256,
  `status ${reply.status} count ${reply.count}`);
  assert.equal(presses.map((e) => e.text).join(''), [...long].slice(0, reply.count).join(''));
  assert.equal(await command(a.viewer, 'L'), 'CTRL RELEASED');
});

test('input from viewers that do not own control is dropped', async (t) => {
  const owner = await viewerFor(t, server);
  assert.equal(await command(owner.viewer, 'G'), 'CTRL GRANTED');
  await pointInside(owner.viewer, 300, 250);
  const view = await viewerFor(t, server, { token: VIEW_TOKEN });
  const other = await viewerFor(t, server);

  const from = xev.mark();
  for (const v of [view, other]) {
    v.viewer.send(move(450, 350));
    v.viewer.send(press(1, 450, 350));
    v.viewer.send(release(1, 450, 350));
    v.viewer.send(msg.wheel(3));
    for (const m of keyTap(0x51)) v.viewer.send(m);          // Q
    v.viewer.send(msg.shortcut(0x11, 0x51));
    v.viewer.send(Buffer.from('Z'));
    // The text reply comes after everything above was handled: not typed, status 1.
    v.viewer.send(msg.text(1, DROPPED_TEXT));
    const reply = await v.viewer.next({ type: 'I' });
    assert.deepEqual([reply.serial, reply.status, reply.count], [1, 1, 0]);
  }
  assert.equal(await command(view.viewer, 'G'), 'CTRL BUSY');
  for (const m of keyTap(0x4d)) owner.viewer.send(m);
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'm', { from });
  assert.deepEqual(inputSince(from).map(describeEvent), ['KeyPress m', 'KeyRelease m']);

  assert.equal(await command(owner.viewer, 'L'), 'CTRL RELEASED');
  for (const v of [owner, view, other]) await closeViewer(server, v);
});

for (const { how, end } of [
  { how: 'closes its connection', end: (v) => v.close() },
  { how: 'drops its connection', end: (v) => v.ws.terminate() },
]) {
  test(`an owner that ${how} has its held key and button released and control freed`, async (t) => {
    const a = await viewerFor(t, server);
    assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED');
    await pointInside(a.viewer, 300, 250);
    let from = xev.mark();
    a.viewer.send(msg.key(true, 0x10));                      // Shift held
    a.viewer.send(press(1, 300, 250));                       // left button held
    await xev.waitEvent((e) => e.type === 'ButtonPress' && e.button === 1, { from });

    from = xev.mark();
    await end(a.viewer);
    await server.waitLine(new RegExp(`^\\[ws\\] Connection closed: ${a.id}$`), 5000);
    await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'Shift_L', { from });
    await xev.waitEvent((e) => e.type === 'ButtonRelease' && e.button === 1
      && e.rootX === 300 && e.rootY === 250, { from });

    const b = await viewerFor(t, server);
    assert.equal(await command(b.viewer, 'G'), 'CTRL GRANTED');
    assert.equal(await command(b.viewer, 'L'), 'CTRL RELEASED');
    await closeViewer(server, b);
  });
}

test("'Z' releases the owner's held keys and keeps control; 'L' releases them and ends it", async (t) => {
  const a = await viewerFor(t, server);
  assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED');
  await pointInside(a.viewer, 300, 250);

  let from = xev.mark();
  a.viewer.send(msg.key(true, 0x11));
  a.viewer.send(Buffer.from('Z'));
  for (const m of keyTap(0x42)) a.viewer.send(m);            // B, still in control
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'b', { from });
  assert.deepEqual(inputSince(from).map(describeEvent),
    ['KeyPress Control_L', 'KeyRelease Control_L', 'KeyPress b', 'KeyRelease b']);

  from = xev.mark();
  const lines = server.lines.length;
  a.viewer.send(msg.key(true, 0x10));
  assert.equal(await command(a.viewer, 'L'), 'CTRL RELEASED');
  await server.waitLine(new RegExp(`^\\[control\\] Released by: ${a.id}$`), 2000, lines);
  for (const m of keyTap(0x43)) a.viewer.send(m);            // C: no longer in control
  assert.equal(await command(a.viewer, 'G'), 'CTRL GRANTED');
  for (const m of keyTap(0x44)) a.viewer.send(m);            // D: in control again
  await xev.waitEvent((e) => e.type === 'KeyRelease' && e.keyname === 'd', { from });
  assert.deepEqual(inputSince(from).map(describeEvent),
    ['KeyPress Shift_L', 'KeyRelease Shift_L', 'KeyPress d', 'KeyRelease d']);

  assert.equal(await command(a.viewer, 'L'), 'CTRL RELEASED');
  await closeViewer(server, a);
});

test('a viewer that stops reading does not hold up another one', async (t) => {
  const s = await start(['--fps', '20']);
  const bitmap = writeNoiseBitmap(path.join(dir, 'noise.xbm'));
  const a = await viewerFor(t, s);
  const b = await viewerFor(t, s);
  // b reads nothing from now on while the screen changes: about a megabyte per frame, so
  // its connection backs up.
  b.viewer.ws._socket.pause();
  const changer = screenChanger(xvfb, { bitmap, intervalMs: 150 });
  t.after(() => changer.stop());

  const loopA = ackLoop(a.viewer);
  const withTilesOf = (loop) => loop.batches.filter((x) => x.tiles.length > 0).length;
  await until(() => `10 batches with tiles for a (it got ${withTilesOf(loopA)})`,
    () => withTilesOf(loopA) >= 10);
  const got = await loopA.stop();
  const withTiles = got.filter((x) => x.tiles.length > 0);
  assert.ok(withTiles.length >= 10, `a got ${withTiles.length} batches with tiles`);
  for (let i = 1; i < got.length; i++) {
    assert.ok(got[i].at - got[i - 1].at < 3000, `a waited ${got[i].at - got[i - 1].at} ms for a batch`);
  }
  // b's connection is really backed up: the server's socket to it holds data it cannot send.
  const backlog = tcpSendQueue(s.port, b.viewer.ws._socket.localPort);
  assert.ok(backlog > 100000, `the server's send queue to b holds ${backlog} bytes`);

  // Once b reads again it gets what was queued for it, and new batches after acknowledging.
  b.viewer.ws._socket.resume();
  const loopB = ackLoop(b.viewer);
  await until(() => `5 batches with tiles for b (it got ${withTilesOf(loopB)})`,
    () => withTilesOf(loopB) >= 5);
  const gotB = await loopB.stop();
  assert.ok(gotB.filter((x) => x.tiles.length > 0).length >= 5, `b got ${gotB.length} batches`);
  await changer.stop();
  assert.equal(b.viewer.closeInfo, null, 'b is still connected');
  await closeViewer(s, a);
  await closeViewer(s, b);
  putPattern(xvfb, '#336699');
});

// The level table shrinks the largest encoded size, so with limits as large as the screen a
// level-1 viewer gets three quarters of it; its JPEG quality drops too (coarser quantization).
test('a viewer that acknowledges slowly drops to the next adaptive level', async (t) => {
  const s = await start(['--adaptive', '--fps', '10', '--max-width', String(W), '--max-height', String(H)]);
  assert.ok(s.lines.includes('Adaptive mode: ON (reduce resolution/quality if ACKs are slow)'));
  const changer = screenChanger(xvfb, { intervalMs: 150 });
  t.after(() => changer.stop());
  const a = await viewerFor(t, s, { ack: false });
  assert.deepEqual([a.first.size.width, a.first.size.height], [W, H]);
  const quant0 = jpegQuantSum(a.first.tiles[0].jpeg);
  a.viewer.ack(a.first.serial);

  // Every acknowledgement 800 ms late: above the 650 ms that makes a sample slow.
  const loop = ackLoop(a.viewer, () => 800);
  await s.waitLine(new RegExp(`^\\[video\\] Client ${a.id} profil 1$`), 15000);
  const reset = await until('a reset batch after the level change', () => loop.batches.find((x) => x.size));
  await loop.stop();
  await changer.stop();
  assert.deepEqual([reset.size.width, reset.size.height], [960, 540]);
  assert.ok(reset.tiles.length > 0);
  let area = 0;
  for (const tile of reset.tiles) {
    assert.ok(tile.x + tile.width <= 960 && tile.y + tile.height <= 540, `tile ${tile.x},${tile.y}`);
    const img = decodeJpeg(tile.jpeg);
    assert.deepEqual([img.width, img.height], [tile.width, tile.height]);
    area += tile.width * tile.height;
    assert.ok(jpegQuantSum(tile.jpeg) > quant0, 'a lower JPEG quality');
  }
  assert.equal(area, 960 * 540, 'the reset batch covers the whole smaller image');
  // Before the change every batch was at full size: no earlier reset.
  assert.equal(loop.batches.filter((x) => x.size).length, 1);
});

test('the metrics file has its header, a row a second and a last row at stop', async (t) => {
  const file = path.join(dir, 'metrics.csv');
  const s = await start(['--fps', '10', '--metrics-csv', file]);
  const HEADER = 'elapsed_ms,capture_calls,captures,capture_ms,pipeline_calls,pipeline_ms,'
    + 'queued_batches,queued_bytes,queue_rejects,acks,ack_total_ms,security_rejects';
  assert.equal(readFileSync(file, 'latin1').split('\r\n')[0], HEADER);

  // A viewer takes every batch and acknowledges it; another one is refused.
  const a = await viewerFor(t, s);
  const batches = [a.first];
  let acks = 1;
  const bad = await readyViewer(s, { token: `${TOKEN}-wrong` }).catch((err) => err);
  assert.match(bad.message, /authentication refused/);
  await s.waitLine(/^\[auth\] Rejected client /, 2000);
  // The screen stays as it is: once the viewer has everything, no batch is queued.
  while (!(await a.viewer.quiet(700, { binary: true }))) {
    const b = await a.viewer.batch();
    batches.push(b);
    a.viewer.ack(b.serial);
    acks++;
  }

  // Stop just after a periodic row, so that the last row can only be the forced one.
  const rows = () => readFileSync(file, 'latin1').split('\r\n').slice(1, -1);
  const before = rows().length;
  await until('a periodic row', () => rows().length > before, { intervalMs: 20 });
  const periodic = rows().length;
  const { code } = await s.stop('SIGTERM');
  assert.equal(code, 0);

  const text = readFileSync(file, 'latin1');
  assert.ok(text.endsWith('\r\n'));
  assert.ok(!/[^\r]\n/.test(text), 'every line ends with CR LF');
  const all = rows();
  assert.equal(all.length, periodic + 1, 'one forced row at stop');
  const parsed = all.map((row) => {
    assert.match(row, /^(0|[1-9]\d*)(,(0|[1-9]\d*)){11}$/);
    return row.split(',').map(Number);
  });
  for (let i = 1; i < parsed.length; i++) {
    for (let k = 0; k < 12; k++) assert.ok(parsed[i][k] >= parsed[i - 1][k], `row ${i} column ${k}`);
  }
  assert.ok(parsed[0][0] >= 1000, 'the first row comes a second after the start');
  const last = parsed.at(-1);
  assert.ok(last[0] - parsed.at(-2)[0] < 1000, 'the last row is written at stop, not on schedule');
  const [, captureCalls, captures, , pipelineCalls, , queued, queuedBytes, rejects, ackCount,
    , securityRejects] = last;
  assert.ok(captures >= 1 && captureCalls >= captures);
  assert.ok(pipelineCalls >= 1);
  assert.equal(rejects, 0);
  // Every queued batch reached the viewer: their count and bytes ('D' to 'B') match.
  const bytesOf = (b) => {
    const own = b.frames.slice(b.frames.lastIndexOf(b.state));
    return own.reduce((sum, f) => sum + f.raw.length, 0);
  };
  assert.equal(queued, batches.length);
  assert.equal(queuedBytes, batches.reduce((sum, b) => sum + bytesOf(b), 0));
  assert.equal(ackCount, acks);
  assert.ok(securityRejects >= 1, 'the refused token counts');
  assert.ok(existsSync(file));
});
