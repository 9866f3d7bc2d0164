// The session of a shared X display as the viewers see it: the X server's own screen saver is
// no lock (frames go on, and the owner's input wakes the screen as a local user's would),
// while a real screen locker started by 'J' locks the session until it ends, and the lock
// request answers at once without holding up another viewer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { startXvfb, startServer, putPattern, buildDir, until } from './lib/harness.mjs';
import {
  msg, normalized, command, readyViewer, closeViewer, ackLoop, screenChanger, xEnv,
} from './lib/fixtures.mjs';

const W = 640;
const H = 480;
const LOCKER = '/usr/bin/xsecurelock';
const saverBinary = path.join(buildDir, 'tests', 'e2e', 'kvm_x11_saver');
// The session states of the 'D' message.
const ACTIVE = 1;
const LOCKED = 2;
// A lock request is answered as soon as the locker started. The old wait for the locker
// held every viewer up for 2 s; this bound leaves a loaded machine plenty of room.
const PROMPT_MS = 1500;

let xvfb;
let server;

const move = (x, y) => msg.mouse(0, 0, normalized(x, W), normalized(y, H));

// "on" or "off": the screen saver of the test display ("activate" turns it on first).
const saver = (...args) =>
  execFileSync(saverBinary, args, { env: xEnv(xvfb), timeout: 5000 }).toString().trim();

// The next 'D' message of `viewer` whose session state is `state` (those before it are taken).
function sessionState(viewer, state) {
  return until(`a 'D' message of session state ${state}`, async () => {
    const d = await viewer.next({ type: 'D', timeoutMs: 20000 });
    return d.session === state && d;
  }, { intervalMs: 0 });
}

// The process ids of the children of `pid` (every thread's).
function childrenOf(pid) {
  const out = [];
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    const text = readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) out.push(...text.split(/\s+/).map(Number));
  }
  return out;
}

const commOf = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
};

before(async () => {
  if (!existsSync(saverBinary)) throw new Error(`${saverBinary} is missing: build the project first`);
  xvfb = await startXvfb({ width: W, height: H });
  putPattern(xvfb, '#336699');
  // No desktop and no logind session named: the lock falls to the X locker.
  server = await startServer({
    display: xvfb, args: ['--fps', '10'], env: { XDG_CURRENT_DESKTOP: '', XDG_SESSION_ID: '' },
  });
});

after(async () => {
  await server?.stop();
  await xvfb?.stop();
});

test("the screen saver is no lock: frames go on and the owner's input wakes the screen", async (t) => {
  const owner = await readyViewer(server);
  t.after(() => closeViewer(server, owner).catch(() => {}));
  assert.equal(await command(owner.viewer, 'G'), 'CTRL GRANTED');
  const changer = screenChanger(xvfb, { intervalMs: 100 });
  const loop = ackLoop(owner.viewer);
  t.after(async () => { await changer.stop(); await loop.stop(); });

  assert.equal(saver('activate'), 'on');
  const from = loop.batches.length;
  await until('batches while the saver is on', () => loop.batches.length >= from + 5);
  for (const b of loop.batches.slice(from)) {
    if (b.state) assert.equal(b.state.session, ACTIVE, 'the saver locked the session');
  }
  assert.equal(saver(), 'on', 'something else woke the screen');

  owner.viewer.send(move(200, 150));
  owner.viewer.send(move(210, 160));
  await until("the owner's input to wake the screen", () => saver() === 'off', { timeoutMs: 10000 });
  assert.equal(await command(owner.viewer, 'L'), 'CTRL RELEASED');
});

test("'J' starts the screen locker at once; the session is locked until it ends", {
  skip: existsSync(LOCKER) ? false : `${LOCKER} is not installed`,
}, async (t) => {
  const owner = await readyViewer(server);
  t.after(() => closeViewer(server, owner).catch(() => {}));
  const other = await readyViewer(server);
  t.after(() => closeViewer(server, other).catch(() => {}));
  assert.equal(await command(owner.viewer, 'G'), 'CTRL GRANTED');
  const changer = screenChanger(xvfb, { intervalMs: 100 });
  const loop = ackLoop(other.viewer);
  t.after(async () => { await changer.stop(); await loop.stop(); });
  // When each message reached the other viewer: batches, and the state change of the lock
  // (capture stops while the session is locked).
  const arrivals = [];
  other.viewer.ws.on('message', () => arrivals.push(Date.now()));
  const lockers = () => childrenOf(server.proc.pid).filter((pid) => commOf(pid) === 'xsecurelock');
  t.after(() => { for (const pid of lockers()) process.kill(pid, 'SIGTERM'); });

  // The other viewer's batches flow before the request.
  await until("the other viewer's first batches", () => loop.batches.length >= 3);
  const sent = Date.now();
  const answer = await command(owner.viewer, 'J');
  const answered = Date.now();
  assert.equal(answer, 'LOCK REQUESTED');
  assert.ok(answered - sent < PROMPT_MS, `the lock request took ${answered - sent} ms`);
  // Nobody was held up: the other viewer heard from the server within the same bound.
  await until("the other viewer's next message", () => arrivals.some((at) => at > sent),
    { timeoutMs: PROMPT_MS + 5000 });
  const next = arrivals.find((at) => at > sent);
  assert.ok(next - sent < PROMPT_MS, `the other viewer waited ${next - sent} ms for a message`);

  await sessionState(owner.viewer, LOCKED);
  const [pid] = lockers();
  assert.ok(pid, 'the locker runs');
  process.kill(pid, 'SIGTERM');
  await sessionState(owner.viewer, ACTIVE);
  await until('the ended locker to be reaped', () => !lockers().length, { timeoutMs: 10000 });
});
