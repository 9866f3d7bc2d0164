// Clipboard text between the controlling viewer and other X clients, through the running
// program: 'cQ' requests, 'cR' replies, xclip on the same display.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  startXvfb, startServer, putPattern, until, TOKEN, VIEW_TOKEN,
} from './lib/harness.mjs';
import {
  msg, command, readyViewer, closeViewer, pasteClipboard, copyClipboard, assertNoSecrets,
} from './lib/fixtures.mjs';

// Texts that must never reach the program's output.
const SET_TEXT = 'clip-Sécret☃-e2e first line\nsecond line 😀';
const X_TEXT = 'copied by X ✓ clip-e2e';
const X_TEXT_2 = 'second copy by X clip-e2e';
const REFUSED_TEXT = 'refused-clip-e2e';

let xvfb;
let server;
let owner;        // the viewer in control for the whole file
let serial = 0;   // owner's last clipboard serial

// The epoch of the last 'D' state message a viewer received.
const epochOf = (ready) => ready.first.state.epoch;

// The server grants each viewer a burst of 8 clipboard requests, then 6 a second, and closes
// the connection of one that asks for more: each viewer's requests go out at least 170 ms
// apart, so a fast run of this file stays within that.
const CLIP_GAP_MS = 170;
const lastClipAt = new WeakMap();

// Sends one clipboard request and resolves with its 'cR' reply.
async function clip(ready, fields) {
  const wait = (lastClipAt.get(ready) ?? -Infinity) + CLIP_GAP_MS - performance.now();
  if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  lastClipAt.set(ready, performance.now());
  ready.viewer.send(msg.clip({ epoch: epochOf(ready), ...fields }));
  return ready.viewer.next({ type: 'cR', timeoutMs: 8000 });
}
const statuses = (r) => ({ set: r.setStatus, get: r.getStatus, hasText: r.hasText, text: r.text });

before(async () => {
  xvfb = await startXvfb();
  putPattern(xvfb, '#336699');
  server = await startServer({ display: xvfb, viewToken: VIEW_TOKEN, args: ['--fps', '10'] });
  owner = await readyViewer(server);
  assert.equal(await command(owner.viewer, 'G'), 'CTRL GRANTED');
});

after(async () => {
  const { lines, stderr } = await server.stop();
  await xvfb.stop();
  assertNoSecrets([...lines, ...stderr],
    [TOKEN, VIEW_TOKEN, SET_TEXT, X_TEXT, X_TEXT_2, REFUSED_TEXT, 'clip-Sécret'], 'server output');
});

test('text the controlling viewer sets is pasted by another X client', async () => {
  const reply = await clip(owner, { serial: ++serial, op: 1, text: SET_TEXT });
  assert.deepEqual([reply.epoch, reply.serial], [epochOf(owner), serial]);
  assert.deepEqual(statuses(reply), { set: 1, get: 0, hasText: 0, text: '' });
  assert.equal(await pasteClipboard(xvfb), SET_TEXT);
});

test('CR LF and lone CR become LF, on the clipboard and in the reply', async () => {
  const reply = await clip(owner, { serial: ++serial, op: 3, text: 'a\r\nb\rc\n' });
  assert.deepEqual(statuses(reply), { set: 1, get: 1, hasText: 1, text: 'a\nb\nc\n' });
  assert.equal(await pasteClipboard(xvfb), 'a\nb\nc\n');
});

test('text another X client copies is read by the viewer, and not sent again unchanged', async (t) => {
  let copy = await copyClipboard(xvfb, X_TEXT);
  t.after(() => copy.stop());
  const first = await clip(owner, { serial: ++serial, op: 2 });
  assert.deepEqual(statuses(first), { set: 0, get: 1, hasText: 1, text: X_TEXT });
  // Naming that reply as known: unchanged, no text; naming nothing: the text again.
  const known = serial;
  assert.deepEqual(statuses(await clip(owner, { serial: ++serial, op: 2, known })),
    { set: 0, get: 8, hasText: 0, text: '' });
  const again = await clip(owner, { serial: ++serial, op: 2 });
  assert.deepEqual(statuses(again), { set: 0, get: 1, hasText: 1, text: X_TEXT });

  // A new copy is sent even to a viewer that names the reply it holds; its CR LF become LF.
  await copy.stop();
  copy = await copyClipboard(xvfb, `${X_TEXT_2}\r\nline\rend`);
  const changed = await clip(owner, { serial: ++serial, op: 2, known: serial - 1 });
  assert.deepEqual(statuses(changed), { set: 0, get: 1, hasText: 1, text: `${X_TEXT_2}\nline\nend` });
  await copy.stop();
});

test('after losing control in between, a viewer gets the text again though it names it', async () => {
  const read = await clip(owner, { serial: ++serial, op: 3, text: SET_TEXT });
  assert.equal(read.text, SET_TEXT);
  const known = serial;
  // The idle service forgets what it sent a viewer that may no longer use the text on its next
  // pass (every 20 ms or so), and nothing tells the viewer that it did. So the viewer releases
  // control, is refused while it has none, takes control again and asks, until the text comes:
  // on a loaded machine that pass may come only after the grant, and the text is then still
  // answered as unchanged (8).
  const again = await until('the text again after a release', async () => {
    assert.equal(await command(owner.viewer, 'L'), 'CTRL RELEASED');
    assert.deepEqual(statuses(await clip(owner, { serial: ++serial, op: 2, known })),
      { set: 4, get: 4, hasText: 0, text: '' }, 'without control');
    assert.equal(await command(owner.viewer, 'G'), 'CTRL GRANTED');
    const reply = await clip(owner, { serial: ++serial, op: 2, known });
    if (reply.getStatus === 8) return undefined;
    return reply;
  }, { intervalMs: 0 });
  assert.deepEqual(statuses(again), { set: 0, get: 1, hasText: 1, text: SET_TEXT });
});

test('viewers that may not use the clipboard are answered 4 and change nothing', async (t) => {
  await clip(owner, { serial: ++serial, op: 1, text: SET_TEXT });
  const view = await readyViewer(server, { token: VIEW_TOKEN });
  const other = await readyViewer(server);
  t.after(async () => {
    await closeViewer(server, view);
    await closeViewer(server, other);
  });
  const refused = { set: 4, get: 4, hasText: 0, text: '' };
  assert.deepEqual(statuses(await clip(view, { serial: 1, op: 3, text: REFUSED_TEXT })), refused,
    'view-only viewer');
  assert.deepEqual(statuses(await clip(other, { serial: 1, op: 3, text: REFUSED_TEXT })), refused,
    'control token, but another viewer owns control');
  const stale = await clip(owner, { serial: ++serial, op: 3, text: REFUSED_TEXT,
    epoch: epochOf(owner) + 7 });
  assert.deepEqual(statuses(stale), refused, 'owner with an epoch that is not current');
  assert.equal(await pasteClipboard(xvfb), SET_TEXT);

  // The owner's serials go on from the refused one; a serial that skips one closes the
  // connection without a reply.
  assert.equal((await clip(owner, { serial: ++serial, op: 2 })).getStatus, 1);
  other.viewer.send(msg.clip({ epoch: epochOf(other), serial: 3, op: 2 }));
  await other.viewer.closed;
  assert.ok(!other.viewer.queue.some((e) => e.binary && e.data[0] === 0x63), 'no reply');
});
