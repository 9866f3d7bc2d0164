// End-to-end test of the picture: rounds of random changes on the X screen, after each the
// screen each viewer has put together from its tiles is compared with the X screen, block by
// block. Every tile a viewer receives must also show, block by block, a state the screen was
// in during the round (a capture may fall between two changes, never outside the round).
//
// One seed drives every choice of a run; it is printed, and VIMBRIX_PICTURE_SEED replays it.
// The X screen is drawn and read back by build/tests/e2e/kvm_x11_scene.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import {
  buildDir, startXvfb, startServer, connect, putPattern, decodeJpeg, parseMessage, until,
} from './lib/harness.mjs';
import { ackLoop } from './lib/fixtures.mjs';

// The screen: tiles cut at 256 pixels leave a last column 20 pixels wide and a last row 228
// pixels high; 6 x 3 tiles are enough for single-tile regions. The size change goes to
// 1000 x 600 (4 x 3 tiles, a last column of 232 and a last row of 88) and back.
const W = 1300, H = 740;
const SMALL = [1000, 600];
const ROUNDS = 8;

// Servers run at quality 100, where JPEG (4:4:4) moves a channel of the content drawn here
// by at most 5 steps (the calibration below measures it on an unchanged screen, and checks
// that it stays within half the tolerance). A pixel is wrong when a channel is off by more
// than the tolerance: a stale or garbage block shows, and so does a change of one pixel that
// never reached the viewer. At the default quality (65) JPEG blurs a one-pixel change so
// much that a block holding it is often nearer the picture without it: such a change could
// not be told from JPEG's error. Blocks of 16 x 16 pixels are the unit reported.
const QUALITY = '100';
const TOLERANCE = 16;
const BLOCK = 16;

// A viewer that has not put the screen together within this time never will: the server
// sends within milliseconds of an acknowledgement.
const SETTLE_MS = 30000;

const seed = Number(process.env.VIMBRIX_PICTURE_SEED ?? Math.floor(Math.random() * 2 ** 31));
assert.ok(Number.isSafeInteger(seed), `VIMBRIX_PICTURE_SEED must be an integer: ${process.env.VIMBRIX_PICTURE_SEED}`);
console.log(`picture test seed ${seed} (VIMBRIX_PICTURE_SEED=${seed} replays it)`);

// mulberry32: small, and the same numbers on every machine.
function random(s) {
  let a = s >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (lo, hi) => lo + Math.floor(next() * (hi - lo + 1));     // lo..hi
  return {
    int,
    pick: (list) => list[Math.floor(next() * list.length)],
    colour: () => int(0, 0xffffff).toString(16).padStart(6, '0'),
    // Sizes spread evenly over their orders of magnitude, 1 to max.
    size: (max) => Math.max(1, Math.min(max, Math.round(Math.exp(next() * Math.log(max))))),
  };
}

// ---- the X screen ----

const sceneBinary = path.join(buildDir, 'tests', 'e2e', 'kvm_x11_scene');

// The drawing program on `display`; do(command) resolves with its answer once the X server
// has carried it out. grab() -> {width, height, rgb}.
function startScene(display, dir) {
  const proc = spawn(sceneBinary, [], { env: { ...process.env, DISPLAY: display.display },
    stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];   // one answer a command, in order
  createInterface({ input: proc.stdout }).on('line', (line) => waiting.shift()?.(line));
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  const file = path.join(dir, 'grab.rgb');
  const scene = {
    async do(command) {
      proc.stdin.write(`${command}\n`);
      const answer = await Promise.race([
        new Promise((resolve) => waiting.push(resolve)),
        exited.then((code) => { throw new Error(`kvm_x11_scene ended (${code}) at: ${command}`); }),
      ]);
      if (!answer.startsWith('ok')) throw new Error(`kvm_x11_scene: ${command}: ${answer}`);
      return answer.split(' ').slice(1);
    },
    async grab() {
      const [width, height] = (await scene.do(`grab ${file}`)).map(Number);
      return { width, height, rgb: readFileSync(file) };
    },
    async stop() {
      proc.stdin.end();
      await exited;
    },
  };
  return scene;
}

// ---- comparing blocks ----

// The pixels of a block of `pixels` (`channels` bytes a pixel, `stride` pixels a row, the
// block's corner at ox, oy) that are wrong against `state` (RGB of the screen, the block at
// x, y): -> {wrong (count), worst (largest channel error)}. With `first` it stops at the
// first wrong pixel.
function blockError(pixels, stride, ox, oy, state, x, y, w, h, { channels = 4, first = false } = {}) {
  let wrong = 0, worst = 0;
  for (let j = 0; j < h; j++) {
    let p = ((oy + j) * stride + ox) * channels;
    let q = ((y + j) * state.width + x) * 3;
    for (let i = 0; i < w; i++, p += channels, q += 3) {
      const d = Math.max(Math.abs(pixels[p] - state.rgb[q]), Math.abs(pixels[p + 1] - state.rgb[q + 1]),
        Math.abs(pixels[p + 2] - state.rgb[q + 2]));
      if (d > worst) worst = d;
      if (d > TOLERANCE) {
        wrong++;
        if (first) return { wrong, worst };
      }
    }
  }
  return { wrong, worst };
}

// The same block against several states, each pixel against the state it is nearest to: a
// capture read in parts may show one state in one part and the next in another, and one
// made as the screen changes size may show the new content in a frame of the old size.
// Where the screen grew or shrank during the round, a pixel that is not on every state's
// screen may show anything: it had no content while it was off the screen. -> the number of
// pixels that show none of the states.
function mixedWrong(pixels, stride, ox, oy, states, x, y, w, h) {
  let wrong = 0;
  for (let j = 0; j < h; j++) {
    for (let i = 0; i < w; i++) {
      const sx = x + i, sy = y + j;
      if (states.some((s) => sx >= s.width || sy >= s.height)) continue;
      const p = ((oy + j) * stride + ox + i) * 4;
      const fits = (s) => {
        const q = (sy * s.width + sx) * 3;
        return Math.abs(pixels[p] - s.rgb[q]) <= TOLERANCE && Math.abs(pixels[p + 1] - s.rgb[q + 1]) <= TOLERANCE
          && Math.abs(pixels[p + 2] - s.rgb[q + 2]) <= TOLERANCE;
      };
      if (!states.some(fits)) wrong++;
    }
  }
  return wrong;
}

// The blocks of a w x h area, row by row.
function* blocks(w, h) {
  for (let y = 0; y < h; y += BLOCK) {
    for (let x = 0; x < w; x += BLOCK) yield { x, y, w: Math.min(BLOCK, w - x), h: Math.min(BLOCK, h - y) };
  }
}

// ---- a viewer and the screen it puts together ----

// Connects a viewer and keeps taking its batches (ackLoop): each tile is painted into the
// viewer's screen (`rgb`, `width` x `height`), and its blocks that show none of the states
// known on arrival (`allowed()`) are kept for check(states) at the end of the round. Each
// batch is acknowledged at once, or after `ackDelay()` ms. faults() lists malformed tiles and
// messages, and the end of the connection.
async function startCopy(server, name, { allowed, ackDelay = () => 0 }) {
  const viewer = await connect(server.port);
  const answers = await viewer.auth();
  assert.equal(answers[0], 'OK CTRL', `${name}: AUTH answered ${answers}`);
  const copy = {
    name, viewer, width: 0, height: 0, rgb: null, batches: 0, state: null, suspects: [],
  };
  const faults = [];
  // The last state message ('D'), also one sent alone between batches.
  viewer.ws.on('message', (data, isBinary) => {
    if (isBinary && data[0] === 0x44 && data.length === 7) copy.state = parseMessage(data);
  });
  const paint = (b) => {
    if (b.size) {
      copy.width = b.size.width;
      copy.height = b.size.height;
      copy.rgb = new Uint8Array(copy.width * copy.height * 3);
    }
    const states = [...allowed()].reverse();   // newest first: most tiles show the latest

    for (const t of b.tiles) {
      if (!copy.rgb || t.x + t.width > copy.width || t.y + t.height > copy.height) {
        faults.push(`batch ${b.serial}: tile ${t.x},${t.y} ${t.width}x${t.height} outside the ${copy.width}x${copy.height} screen`);
        continue;
      }
      const img = decodeJpeg(t.jpeg);
      if (img.width !== t.width || img.height !== t.height) {
        faults.push(`batch ${b.serial}: tile ${t.x},${t.y} ${t.width}x${t.height} holds a ${img.width}x${img.height} JPEG`);
        continue;
      }
      for (const k of blocks(t.width, t.height)) {
        const x = t.x + k.x, y = t.y + k.y;
        const fits = (s) => x + k.w <= s.width && y + k.h <= s.height
          && blockError(img.data, t.width, k.x, k.y, s, x, y, k.w, k.h, { first: true }).wrong === 0;
        if (states.some(fits)) continue;
        // A state drawn a moment ago may not be known yet: the block is looked at again
        // once the round's states are all known (check()).
        const pixels = new Uint8Array(k.w * k.h * 4);
        for (let j = 0; j < k.h; j++) {
          pixels.set(img.data.subarray(((k.y + j) * t.width + k.x) * 4, ((k.y + j) * t.width + k.x + k.w) * 4), j * k.w * 4);
        }
        copy.suspects.push({ where: `batch ${b.serial}: tile ${t.x},${t.y} ${t.width}x${t.height}, block ${x},${y}`,
          pixels, x, y, w: k.w, h: k.h });
      }
      for (let j = 0; j < t.height; j++) {
        for (let i = 0; i < t.width; i++) {
          const p = (j * t.width + i) * 4, q = ((t.y + j) * copy.width + t.x + i) * 3;
          copy.rgb[q] = img.data[p]; copy.rgb[q + 1] = img.data[p + 1]; copy.rgb[q + 2] = img.data[p + 2];
        }
      }
    }
  };
  const loop = ackLoop(viewer, (b) => {
    paint(b);
    copy.batches++;
    return ackDelay();
  }, { keep: false });
  // Besides the tiles', a malformed message or the end of the connection.
  copy.faults = () => (loop.error ? [...faults, `after batch ${copy.batches}: ${loop.error.message}`] : faults);
  // The blocks received that showed no state known on arrival, against every state of the
  // round: -> descriptions of those that show none of them.
  copy.check = (states) => {
    const wrong = [];
    for (const k of copy.suspects) {
      const count = mixedWrong(k.pixels, k.w, 0, 0, states, k.x, k.y, k.w, k.h);
      if (count > 0) wrong.push(`${k.where}: ${count} pixels show no state of the round${firstWrong(k, states)}`);
    }
    copy.suspects = [];
    return wrong;
  };
  copy.stop = async () => {
    await loop.stop();
    await viewer.close();
  };
  return copy;
}

// The first pixel of a suspect block that shows no state: what it shows and what they had.
function firstWrong(k, states) {
  const px = (a, o) => `${a[o]},${a[o + 1]},${a[o + 2]}`;
  for (let j = 0; j < k.h; j++) {
    for (let i = 0; i < k.w; i++) {
      if (!mixedWrong(k.pixels, k.w, i, j, states, k.x + i, k.y + j, 1, 1)) continue;
      const had = new Set(states.map((s) => px(s.rgb, ((k.y + j) * s.width + k.x + i) * 3)));
      return `, at ${k.x + i},${k.y + j} ${px(k.pixels, (j * k.w + i) * 4)} where the screen had ${[...had].join(' or ')}`;
    }
  }
  return '';
}

// The blocks where `copy` is not `state`: -> [{x, y, wrong, worst}], at most `limit`.
function wrongBlocks(copy, state, limit = Infinity) {
  if (copy.width !== state.width || copy.height !== state.height) {
    return [{ x: 0, y: 0, wrong: Infinity, worst: Infinity, size: `${copy.width}x${copy.height}` }];
  }
  const wrong = [];
  for (const k of blocks(state.width, state.height)) {
    const e = blockError(copy.rgb, state.width, k.x, k.y, state, k.x, k.y, k.w, k.h, { channels: 3, first: limit < Infinity });
    if (e.wrong) {
      wrong.push({ ...k, ...e });
      if (wrong.length >= limit) break;
    }
  }
  return wrong;
}

// Writes a screen as a PPM file into the test's folder, which is then kept, for a look at what
// differs.
let picturesKept = false;
function savePicture(name, s) {
  picturesKept = true;
  const file = path.join(dir, `${name}.ppm`);
  writeFileSync(file, Buffer.concat([Buffer.from(`P6\n${s.width} ${s.height}\n255\n`), Buffer.from(s.rgb)]));
  return file;
}

// ---- the changes ----

// One random change, drawn with draw(command) (one command or more).
async function change(draw, rnd, screen, windows) {
  const { width, height } = screen;
  const rect = (maxW = width, maxH = height) => {
    const w = rnd.size(maxW), h = rnd.size(maxH);
    return [rnd.int(0, width - w), rnd.int(0, height - h), w, h];
  };
  const kind = rnd.pick(['rect', 'rect', 'edge', 'last', 'text', 'scroll', 'window', 'small', 'undo', 'same']);
  switch (kind) {
    case 'rect': {                     // 1 x 1 up to the whole screen
      const r = rnd.int(0, 9) === 0 ? [0, 0, width, height] : rect();
      await draw(`fill ${r.join(' ')} ${rnd.colour()}`);
      return;
    }
    case 'edge': {                     // starting or ending exactly on a tile edge
      const tx = 256 * rnd.int(1, Math.floor((width - 1) / 256));
      const ty = 256 * rnd.int(1, Math.floor((height - 1) / 256));
      const w = rnd.size(64), h = rnd.size(64);
      const x = rnd.pick([tx, tx - w, tx - 1]), y = rnd.pick([ty, ty - h, ty - 1]);
      const r = [Math.max(0, x), Math.max(0, y), w, h];
      await draw(`fill ${r.join(' ')} ${rnd.colour()}`);
      return;
    }
    case 'last': {                     // in the last column or the last row
      const r = rnd.int(0, 1)
        ? [width - 1, rnd.int(0, height - 1), 1, 1 + rnd.size(64)]
        : [rnd.int(0, width - 1), height - 1, 1 + rnd.size(64), 1];
      await draw(`fill ${r.join(' ')} ${rnd.colour()}`);
      return;
    }
    case 'text': {
      const words = Array.from({ length: rnd.int(1, 6) }, () => rnd.pick(['vimbrix', 'tile', 'Edge',
        'JPEG', 'scroll', 'window', 'the', 'quick', 'brown', 'fox', '0123456789', '#@%&']));
      const x = rnd.int(0, width - 20), y = rnd.int(10, height - 1);
      await draw(`text ${x} ${y} ${rnd.colour()} ${words.join(' ')}`);
      return;
    }
    case 'scroll': {                   // an area moved up or down by a few lines within itself
      const [x, y, w, h] = rect(width, height);
      const dy = rnd.pick([-1, 1]) * rnd.int(1, Math.max(1, Math.floor(h / 3)));
      await draw(`copy ${x} ${y} ${w} ${h} ${x} ${y + dy}`);
      return;
    }
    case 'window': {                   // mapped, then moved or unmapped in later changes
      if (windows.length === 0 || rnd.int(0, 2) === 0) {
        const r = rect(width / 2, height / 2);
        const [id] = await draw(`window ${r.join(' ')} ${rnd.colour()}`);
        windows.push(id);
        return;
      }
      const id = rnd.pick(windows);
      if (rnd.int(0, 1)) {
        const x = rnd.int(-50, width - 10), y = rnd.int(-50, height - 10);
        await draw(`move ${id} ${x} ${y}`);
        return;
      }
      windows.splice(windows.indexOf(id), 1);
      await draw(`unmap ${id}`);
      return;
    }
    case 'small': {                    // many small changes in one tile
      const tx = 256 * rnd.int(0, Math.floor((width - 1) / 256));
      const ty = 256 * rnd.int(0, Math.floor((height - 1) / 256));
      const n = rnd.int(5, 20);
      for (let i = 0; i < n; i++) {
        const w = rnd.size(12), h = rnd.size(12);
        const x = Math.min(width - w, tx + rnd.int(0, 255)), y = Math.min(height - h, ty + rnd.int(0, 255));
        await draw(`fill ${x} ${y} ${w} ${h} ${rnd.colour()}`);
      }
      return;
    }
    case 'undo': {                     // drawn and put back before anyone could capture it
      const r = rect();
      await draw(`flash ${r.join(' ')} ${rnd.colour()}`);
      return;
    }
    default: {                         // painted again with what it shows: a change of nothing
      const r = rect();
      await draw(`copy ${r.join(' ')} ${r[0]} ${r[1]}`);
    }
  }
}

// ---- the runs ----

let xvfb, scene, dir;
before(async () => {
  xvfb = await startXvfb({ width: W, height: H });
  dir = mkdtempSync(path.join(tmpdir(), 'vimbrix-picture-'));
  scene = startScene(xvfb, dir);
});
after(async () => {
  await scene?.stop();
  await xvfb?.stop();
  // The folder stays for its failure pictures only.
  if (dir && picturesKept) rmSync(path.join(dir, 'grab.rgb'), { force: true });
  else if (dir) rmSync(dir, { recursive: true, force: true });
});

// The JPEG error of an unchanged screen holding what the changes draw: the calibration of
// the tolerance. Its worst pixel must stay well inside it.
test('calibration: the JPEG error of an unchanged screen is well inside the tolerance', async (t) => {
  const rnd = random(seed);
  await scene.do(`size ${W} ${H}`);
  putPattern(xvfb);
  for (let i = 0; i < 40; i++) {
    await scene.do(`fill ${rnd.int(0, W - 100)} ${rnd.int(0, H - 100)} ${rnd.size(100)} ${rnd.size(100)} ${rnd.colour()}`);
    await scene.do(`text ${rnd.int(0, W - 200)} ${rnd.int(10, H - 1)} ${rnd.colour()} the quick brown fox 0123456789 #@%&`);
  }
  const screen = await scene.grab();
  const server = await startServer({ display: xvfb, args: ['--fps', '0', '--quality', QUALITY] });
  t.after(() => server.stop());
  const copy = await startCopy(server, 'viewer', { allowed: () => [screen] });
  t.after(() => copy.stop());
  await until('a batch', () => copy.batches > 0 || copy.faults().length > 0, { timeoutMs: SETTLE_MS });
  const counts = new Array(256).fill(0);
  for (let i = 0; i < W * H * 3; i++) counts[Math.abs(copy.rgb[i] - screen.rgb[i])]++;
  const worst = counts.findLastIndex((n) => n > 0);
  t.diagnostic(`JPEG at quality ${QUALITY}: channels off by 0, 1, 2... up to the worst: `
    + `${counts.slice(0, worst + 1).join(' ')} (tolerance ${TOLERANCE})`);
  assert.ok(worst * 2 <= TOLERANCE, `a channel off by ${worst}: the tolerance ${TOLERANCE} is not twice `
    + 'the JPEG error of an unchanged screen');
  assert.deepEqual(copy.faults(), []);
});

const RUNS = [
  { name: 'default back-end, --fps 0', args: ['--fps', '0'] },
  { name: 'default back-end, paced at 12 fps', args: ['--fps', '12'] },
  { name: '--backend gdi, --fps 0', args: ['--backend', 'gdi', '--fps', '0'] },
  { name: '--backend gdi, paced at 12 fps', args: ['--backend', 'gdi', '--fps', '12'] },
  { name: '--backend dxgi, --fps 0', args: ['--backend', 'dxgi', '--fps', '0'] },
  { name: '--backend dxgi, paced at 12 fps', args: ['--backend', 'dxgi', '--fps', '12'] },
];

RUNS.forEach((run, index) => {
  test(`the viewers' screens are the X screen after random changes: ${run.name}`, async (t) => {
    const runSeed = (seed + index + 1) >>> 0;
    const rnd = random(runSeed);
    // The acknowledgement delays have a generator of their own: how many are drawn depends
    // on the timing, and the changes must not.
    const late = random(runSeed ^ 0x5bd1e995);
    const where = (round) => `seed ${seed}, ${run.name}, round ${round}`;
    await scene.do(`size ${W} ${H}`);
    putPattern(xvfb);
    const windows = [];
    // What the screen showed at the end of the last round, and every state of this one.
    let shown = await scene.grab();
    let states = [shown];
    let done = [];   // the commands of the round
    // Every command that may change the screen is followed by a look at it: the server may
    // capture between any two.
    const draw = async (command) => {
      done.push(command);
      const answer = await scene.do(command);
      states = [...states, await scene.grab()];
      return answer;
    };
    const server = await startServer({ display: xvfb, args: [...run.args, '--quality', QUALITY] });
    t.after(() => server.stop());
    // One viewer acknowledges each batch at once, the other 30 to 300 ms late.
    const copies = [
      await startCopy(server, 'prompt viewer', { allowed: () => states }),
      await startCopy(server, 'late viewer', { allowed: () => states, ackDelay: () => late.int(30, 300) }),
    ];
    t.after(() => Promise.all(copies.map((c) => c.stop())));
    t.after(async () => { for (const id of windows) await scene.do(`unmap ${id}`); });
    // The screen is made smaller in one round and set back in a later one.
    const shrinkAt = rnd.int(1, ROUNDS - 2), growAt = rnd.int(shrinkAt + 1, ROUNDS - 1);

    // Waits until each viewer has put together `final`, then checks its screen and every tile
    // it received in the round. A viewer that has not by the wait's limit fails the check,
    // which tells what differs.
    const settle = async (round, final) => {
      await Promise.allSettled(copies.map((c) => until(`${c.name}'s screen`,
        () => c.faults().length > 0 || wrongBlocks(c, final, 1).length === 0, { timeoutMs: SETTLE_MS })));
      const problems = [];
      for (const c of copies) {
        const tiles = [...c.faults(), ...c.check(states)];
        if (tiles.length) {
          problems.push(`${c.name} received ${tiles.length} blocks that show no state of the round:\n  `
            + `${tiles.slice(0, 8).join('\n  ')}`);
        }
        const wrong = wrongBlocks(c, final);
        if (!c.rgb) {
          const d = c.state;   // the server's last word on its capture
          problems.push(`${c.name} received no batch in ${SETTLE_MS} ms; its last state message: `
            + `${d ? `capture ${d.capture}, session ${d.session}, epoch ${d.epoch}` : 'none'}`);
        } else if (wrong.length) {
          const name = `vimbrix-picture-${seed}-${index}-${round}`;
          const files = [savePicture(`${name}-x`, final), savePicture(`${name}-${c.name.split(' ')[0]}`, c)];
          problems.push(`${c.name}'s screen differs from the X screen in ${wrong.length} blocks; first: `
            + `${wrong.slice(0, 5).map((b) => `${b.x},${b.y} ${b.size ?? `${b.wrong} pixels off, by up to ${b.worst}`}`)
              .join('; ')} (pictures: ${files.join(' ')})`);
        }
      }
      assert.ok(problems.length === 0, `${where(round)}, after ${done.join('; ') || 'the start'}:\n${problems.join('\n')}`
        + `\nthe server's last lines:\n${server.lines.slice(-20).join('\n')}`);
    };

    await settle(0, shown);
    for (let round = 1; round <= ROUNDS; round++) {
      done = [];
      if (round === shrinkAt || round === growAt) {
        const [w, h] = round === shrinkAt ? SMALL : [W, H];
        await draw(`size ${w} ${h}`);
      }
      const count = rnd.int(1, 4);
      for (let i = 0; i < count; i++) await change(draw, rnd, states.at(-1), windows);
      const final = states.at(-1);
      await settle(round, final);
      shown = final;
      states = [final];
    }
    for (const c of copies) t.diagnostic(`${run.name}: ${c.name} took ${c.batches} batches`);
    const stopped = await server.stop();
    assert.deepEqual(stopped.lines.filter((l) => /^\[(encode|capture)\].*(xception|rror)/.test(l)), []);
  });
});
