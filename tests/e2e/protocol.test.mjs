// End-to-end tests of the viewer protocol: upgrade and AUTH, the batches of the screen, the
// window of unacknowledged batches, negative acknowledgements and refresh requests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { promisify } from 'node:util';
import {
  TOKEN, VIEW_TOKEN, startXvfb, startServer, connect, putPattern, tileError, decodeJpeg, until,
} from './lib/harness.mjs';

const run = promisify(execFile);
const W = 1280, H = 720;

let xvfb, server;
before(async () => {
  xvfb = await startXvfb({ width: W, height: H });
  server = await startServer({ display: xvfb, viewToken: VIEW_TOKEN, args: ['--fps', '20'] });
});
after(async () => {
  await server?.stop();
  await xvfb?.stop();
});

// A viewer of the shared server that has been accepted; closed after the test.
async function viewer(t, token = TOKEN) {
  const v = await connect(server.port);
  t.after(() => v.close());
  const answer = await v.auth(token);
  assert.equal(answer.length, 2, `AUTH not accepted: ${answer}`);
  return v;
}

// Acknowledges every batch until none comes for quietMs; -> the last batch, or `last` when
// none came. A reset batch built between two captures carries no cursor shape, so the shape
// follows in a batch of its own with the next capture: settling takes that one too.
async function settle(v, last = null, quietMs = 400) {
  while (!(await v.quiet(quietMs, { binary: true }))) {
    const b = await v.batch();
    v.ack(b.serial);
    last = b;
  }
  return last;
}

// The reset batch that follows a NACK or a refresh, passing over batches already on their way.
async function resetBatch(v) {
  for (;;) {
    const b = await v.batch();
    if (b.size !== null) return b;
  }
}

const drain = async (v) => {
  const first = await v.batch();
  v.ack(first.serial);
  return settle(v, first);
};

// Changes the whole screen between the colours, one change after the other, until stopped.
function keepChanging(colours = ['#204060', '#604020']) {
  let stopped = false;
  const done = (async () => {
    for (let i = 0; !stopped; i++) {
      await run('xsetroot', ['-solid', colours[i % colours.length]], { env: { ...process.env, ...xvfb.env } });
      await new Promise((resolve) => setTimeout(resolve, 60));
    }
  })();
  return async () => { stopped = true; await done; };
}

// The tiles of a batch cover the whole screen exactly once, on the 256-pixel grid.
function assertCoversScreen(tiles) {
  const hits = new Uint8Array(Math.ceil(W / 256) * Math.ceil(H / 256));
  for (const t of tiles) {
    assert.equal(t.x % 256, 0);
    assert.equal(t.y % 256, 0);
    assert.ok(t.width >= 1 && t.width <= 512 && t.height >= 1 && t.height <= 512);
    assert.equal(t.width, Math.min(t.width > 256 ? 512 : 256, W - t.x));
    assert.equal(t.height, Math.min(t.height > 256 ? 512 : 256, H - t.y));
    for (let y = t.y; y < t.y + t.height; y += 256) {
      for (let x = t.x; x < t.x + t.width; x += 256) hits[(y / 256) * Math.ceil(W / 256) + x / 256]++;
    }
  }
  assert.deepEqual([...hits], new Array(hits.length).fill(1), 'each 256-pixel tile exactly once');
}

const nextLine = (re, from, ms = 3000) => server.waitLine(re, ms, from);

// ---- upgrade ----

test('upgrade: other paths get 404; the subprotocol is echoed, or matched by the path when none is offered', async () => {
  for (const path of ['/KVM', '/other', '/kvm/x']) {
    await assert.rejects(connect(server.port, { path }), (err) => err.status === 404, path);
  }
  const offered = await connect(server.port);
  assert.equal(offered.ws.protocol, 'vimbrix9');
  assert.equal((await offered.auth())[0], 'OK CTRL');
  await offered.close();

  const none = await connect(server.port, { protocol: null });
  assert.equal(none.ws.protocol, '');
  assert.equal((await none.auth())[0], 'OK CTRL');
  await none.close();

  const among = await connect(server.port, { protocol: ['chat', 'vimbrix9'] });
  assert.equal(among.ws.protocol, 'vimbrix9');
  await among.close();
});

test('upgrades beyond the connection rate get 429 even with an empty table, and pass again after a refill', async (t) => {
  // A server of its own: this test empties its connection bucket (32 at once, 4 per second),
  // from three addresses (one alone may take only 16 at once).
  const own = await startServer({ display: xvfb });
  t.after(() => own.stop());
  const started = performance.now();
  let admitted = 0;
  let refused = null;
  while (refused === null && admitted < 64) {
    try {
      const v = await connect(own.port, { from: `127.0.0.${1 + (admitted % 3)}` });
      admitted++;
      await v.close();
    } catch (err) {
      refused = err;
    }
  }
  const elapsed = performance.now() - started;
  assert.equal(refused?.status, 429, `no 429 after ${admitted} admissions`);
  assert.ok(admitted >= 32 && admitted <= 32 + Math.ceil(elapsed / 250) + 1,
    `${admitted} admitted in ${elapsed} ms`);
  // One token comes back every 250 ms: an upgrade passes again, refused until then.
  await until('an admission after the refusal', async () => {
    try {
      const v = await connect(own.port, { from: '127.0.0.4' });
      await v.close();
      return true;
    } catch (err) {
      assert.equal(err.status, 429);
      return false;
    }
  });
});

test('with 32 connections open a 33rd upgrade gets 429 though the rate allows it', async (t) => {
  const own = await startServer({ display: xvfb });
  t.after(() => own.stop());
  // From four addresses: one holds at most 8 connections that have not authenticated.
  const open = await Promise.all(Array.from({ length: 32 },
    (_, i) => connect(own.port, { from: `127.0.0.${11 + (i % 4)}` })));
  const filled = performance.now();  // after the server took the last token
  t.after(() => Promise.all(open.map((v) => v.close())));
  // The rate gives a token back every 250 ms: an upgrade asked for 500 ms after the table
  // filled has two to take, so its refusal is the table's. The ones asked before are refused
  // as well, and cost no token (the admission after the close below needs one).
  await until('a refusal with two tokens back', async () => {
    const since = performance.now() - filled;
    await assert.rejects(connect(own.port), (err) => err.status === 429);
    return since >= 500;
  });
  const mark = own.lines.length;
  await open[0].close();
  await own.waitLine(/^\[ws\] Connection closed: \d+$/, 3000, mark);
  const again = await connect(own.port);
  await again.close();
});

// ---- AUTH ----

test('AUTH with the control token gives OK CTRL, with the view token OK VIEW, each with the layout', async (t) => {
  for (const [token, reply, control] of [[TOKEN, 'OK CTRL', 'TRUE'], [VIEW_TOKEN, 'OK VIEW', 'FALSE']]) {
    const mark = server.lines.length;
    const v = await connect(server.port);
    t.after(() => v.close());
    assert.deepEqual(await v.auth(token), [reply, `MONITOR_LAYOUT 1 ${W} ${H} 0 0 ${W} ${H}`]);
    await nextLine(new RegExp(`^\\[client\\] Authenticated: \\d+ control=${control}$`), mark);
    assert.ok((await v.batch()).tiles.length > 0, `${reply} viewer gets video`);
  }
});

test('without --control the control token gives OK VIEW', async (t) => {
  const own = await startServer({ display: xvfb, control: false });
  t.after(() => own.stop());
  const v = await connect(own.port);
  t.after(() => v.close());
  assert.equal((await v.auth())[0], 'OK VIEW');
});

test('AUTH with a token that matches nothing closes the connection without an answer', async () => {
  const cases = [
    ['wrong token', `AUTH ${TOKEN}x jpeg`],
    ['empty token', 'AUTH  jpeg'],
    ['272 bytes, examined', `AUTH ${'t'.repeat(262)} jpeg`],
  ];
  for (const [name, text] of cases) {
    assert.equal(Buffer.byteLength(text) <= 272, true);
    const mark = server.lines.length;
    const v = await connect(server.port);
    v.send(text);
    await v.closed;
    assert.deepEqual(v.texts(), [], name);
    await nextLine(/^\[auth\] Rejected client \d+ \(token\/capabilities rejected; secret not displayed\)$/, mark);
  }
});

test('malformed AUTH requests are strikes: the connection stays open until the third', async () => {
  const mark = server.lines.length;
  const v = await connect(server.port);
  const long = `AUTH ${TOKEN} jpeg${' '.repeat(273 - 10 - TOKEN.length)}`;
  assert.equal(Buffer.byteLength(long), 273);
  v.send(`auth ${TOKEN} jpeg`);
  const first = await nextLine(/^\[auth\] Invalid request from client (\d+) \(longueur=/, mark);
  const id = /client (\d+)/.exec(first)[1];
  assert.equal(first, `[auth] Invalid request from client ${id} (longueur=${10 + TOKEN.length})`);
  await nextLine(new RegExp(`^\\[ws/direct\\] Invalid frame from client ${id} errors=1 closing=FALSE$`), mark);
  v.send(long);
  await nextLine(new RegExp(`^\\[auth\\] Invalid request from client ${id} \\(longueur=273\\)$`), mark);
  await nextLine(new RegExp(`^\\[ws/direct\\] Invalid frame from client ${id} errors=2 closing=FALSE$`), mark);
  v.send(`AUTH ${TOKEN} png`);   // another capability word: a strike without a request line
  await nextLine(new RegExp(`^\\[ws/direct\\] Invalid frame from client ${id} errors=3 closing=TRUE$`), mark);
  await v.closed;
  assert.deepEqual(v.texts(), []);
});

test('a strike does not end the AUTH window: a correct AUTH after one is accepted', async (t) => {
  const v = await connect(server.port);
  t.after(() => v.close());
  v.send(`AUTH ${TOKEN}`);           // no capability word
  assert.deepEqual(await v.auth(), ['OK CTRL', `MONITOR_LAYOUT 1 ${W} ${H} 0 0 ${W} ${H}`]);
});

test('a binary command before AUTH, and a second AUTH, close the connection', async () => {
  const mark = server.lines.length;
  const early = await connect(server.port);
  early.send([0x50]);                // 'P', a keep-alive
  await early.closed;
  await nextLine(/^\[ws\] Frame rejected \(quota, size, or session\) for client \d+ longueur=1$/, mark);

  const twice = await connect(server.port);
  assert.equal((await twice.auth())[0], 'OK CTRL');
  twice.send(`AUTH ${TOKEN} jpeg`);
  await twice.closed;
  assert.equal(twice.texts().filter((x) => x.startsWith('OK ')).length, 1);
});

// ---- batches ----

test('the first batch: D, S, the tiles of the whole screen with its pixels, H, C, then B with serial 1', async (t) => {
  const pattern = putPattern(xvfb);
  await run('xdotool', ['mousemove', '700', '400'], { env: { ...process.env, ...xvfb.env } });
  const v = await viewer(t);
  const batch = await v.batch();

  const order = batch.frames.map((f) => f.type).join('');
  assert.match(order, /^D+ST+HCB$/);
  assert.deepEqual({ capture: batch.state.capture, session: batch.state.session }, { capture: 1, session: 1 });
  assert.notEqual(batch.state.epoch, 0);
  assert.deepEqual([batch.size.width, batch.size.height], [W, H]);
  assert.equal(batch.serial, 1);

  assertCoversScreen(batch.tiles);
  for (const tile of batch.tiles) {
    const err = tileError(tile, pattern.pixel);
    assert.ok(err < 8, `tile ${tile.x},${tile.y} ${tile.width}x${tile.height}: mean error ${err}`);
  }

  // The pointer where it was put, normalized to 0..65535 over the screen.
  assert.deepEqual([batch.cursor.visible, batch.cursor.x, batch.cursor.y],
    [1, Math.floor((700 * 65535) / (W - 1)), Math.floor((400 * 65535) / (H - 1))]);
  const { shape } = batch;
  assert.ok(shape.width >= 1 && shape.width <= 256 && shape.height >= 1 && shape.height <= 256);
  assert.ok(shape.hotX < shape.width && shape.hotY < shape.height);
  let h = 2166136261;
  const head = Buffer.alloc(8);
  head.writeUInt16LE(shape.width, 0); head.writeUInt16LE(shape.height, 2);
  head.writeUInt16LE(shape.hotX, 4); head.writeUInt16LE(shape.hotY, 6);
  for (const b of [...head, ...shape.pixels]) h = Math.imul(h ^ b, 16777619) >>> 0;
  assert.equal(shape.hash, h || 1, 'the shape hash is the hash of its fields and pixels');
});

test('with --max-width the first batch is the screen scaled to that width', async (t) => {
  putPattern(xvfb, '#c08040');
  const own = await startServer({ display: xvfb, args: ['--max-width', '640'] });
  t.after(() => own.stop());
  const v = await connect(own.port);
  t.after(() => v.close());
  assert.equal((await v.auth())[0], 'OK CTRL');
  const batch = await v.batch();
  assert.deepEqual([batch.size.width, batch.size.height], [640, 360]);
  const area = batch.tiles.reduce((sum, tile) => sum + tile.width * tile.height, 0);
  assert.equal(area, 640 * 360);
  for (const tile of batch.tiles) {
    assert.ok(tile.x + tile.width <= 640 && tile.y + tile.height <= 360);
    assert.ok(tileError(tile, () => [0xc0, 0x80, 0x40]) < 8);
  }
});

test('a batch carries at most 20 tiles; the next one goes on after the last tile taken', async (t) => {
  // 3840 x 2160: 15 x 9 tiles in 8 x 5 = 40 regions of up to 2 x 2 tiles, small enough (one
  // colour) for the byte budget, so only the count bounds a batch.
  const big = await startXvfb({ width: 3840, height: 2160 });
  let own = null, v = null;
  t.after(async () => {            // the viewer, the server, then its display
    await v?.close();
    await own?.stop();
    await big.stop();
  });
  putPattern(big, '#336699');
  own = await startServer({ display: big });
  v = await connect(own.port);
  assert.equal((await v.auth())[0], 'OK CTRL');

  const first = await v.batch(10000);
  const second = await v.batch(10000);   // the window holds both without an acknowledgement
  assert.notEqual(first.size, null);
  assert.equal(second.size, null);
  assert.equal(first.tiles.length, 20);
  assert.equal(second.tiles.length, 20);
  const scan = (tl) => tl.y * 65536 + tl.x;
  const order = [...first.tiles, ...second.tiles].map(scan);
  assert.deepEqual(order, [...order].sort((a, b) => a - b), 'round-robin in scan order');
  const area = [...first.tiles, ...second.tiles].reduce((sum, tl) => sum + tl.width * tl.height, 0);
  assert.equal(area, 3840 * 2160);
  assert.equal(await v.quiet(500, { binary: true }), true, 'nothing left to send');
  assert.ok(tileError(second.tiles.at(-1), () => [0x33, 0x66, 0x99]) < 8);
});

test('three batches may be unacknowledged; each acknowledgement releases the next', async (t) => {
  const v = await viewer(t);
  const stop = keepChanging();
  t.after(stop);
  const serials = [];
  for (let i = 0; i < 3; i++) serials.push((await v.batch()).serial);
  assert.deepEqual(serials, [1, 2, 3]);
  assert.equal(await v.quiet(1000, { binary: true }), true, 'a fourth batch without an acknowledgement');

  v.ack(1);
  assert.equal((await v.batch()).serial, 4);
  assert.equal(await v.quiet(600, { binary: true }), true, 'two batches for one acknowledgement');

  v.ack(4);                          // cumulative: retires 2, 3 and 4
  const more = [(await v.batch()).serial, (await v.batch()).serial, (await v.batch()).serial];
  assert.deepEqual(more, [5, 6, 7]);
  await stop();
});

test('a change on screen sends only the tiles that hold it, with the new pixels', async (t) => {
  const pattern = putPattern(xvfb);
  await run('xdotool', ['mousemove', '10', '10'], { env: { ...process.env, ...xvfb.env } });
  const v = await viewer(t);
  await drain(v);

  // A 100 x 100 window at (600, 300) lies in tile (2, 1), which the first batch sent in
  // the 512 x 512 region at (512, 0): that whole region is encoded again, and only it.
  const win = spawn('xev', ['-geometry', '100x100+600+300'], { env: { ...process.env, ...xvfb.env }, stdio: 'ignore' });
  t.after(() => win.kill());
  const batch = await v.batch();
  v.ack(batch.serial);
  assert.equal(batch.size, null, 'no reset');
  assert.deepEqual(batch.tiles.map((tl) => [tl.x, tl.y, tl.width, tl.height]), [[512, 0, 512, 512]]);

  // Away from the window the region shows the pattern; where the window is, it does not.
  const img = decodeJpeg(batch.tiles[0].jpeg);
  let outside = 0, outsideN = 0, inside = 0, insideN = 0;
  for (let y = 0; y < 512; y += 2) {
    for (let x = 0; x < 512; x += 2) {
      const sx = 512 + x, sy = y;
      const want = pattern.pixel(sx, sy);
      const i = (y * 512 + x) * 4;
      const e = (Math.abs(img.data[i] - want[0]) + Math.abs(img.data[i + 1] - want[1])
        + Math.abs(img.data[i + 2] - want[2])) / 3;
      const far = sx < 580 || sx > 720 || sy < 280 || sy > 420;
      const within = sx >= 620 && sx < 680 && sy >= 320 && sy < 380;
      if (far) { outside += e; outsideN++; } else if (within) { inside += e; insideN++; }
    }
  }
  assert.ok(outside / outsideN < 8, `pattern around the window: mean error ${outside / outsideN}`);
  assert.ok(inside / insideN > 20, `the window is in the tile: mean difference ${inside / insideN}`);
});

// A run of changes, one after the other in different places, while the viewer keeps
// acknowledging: what it has put together at the end is the screen, every change on top of
// the last and nothing stale around them.
test('a run of changes in different places leaves the viewer with the screen as it is', async (t) => {
  const pattern = putPattern(xvfb);
  await run('xdotool', ['mousemove', '10', '10'], { env: { ...process.env, ...xvfb.env } });
  const v = await viewer(t);
  const screen = new Uint8Array(W * H * 3);
  const paint = (batch) => {
    for (const tile of batch.tiles) {
      const img = decodeJpeg(tile.jpeg);
      for (let y = 0; y < tile.height; y++) {
        for (let x = 0; x < tile.width; x++) {
          const i = (y * img.width + x) * 4, o = ((tile.y + y) * W + tile.x + x) * 3;
          screen[o] = img.data[i]; screen[o + 1] = img.data[i + 1]; screen[o + 2] = img.data[i + 2];
        }
      }
    }
  };
  const take = async () => {
    while (!(await v.quiet(400, { binary: true }))) {
      const b = await v.batch();
      v.ack(b.serial);
      paint(b);
    }
  };
  const first = await v.batch();
  v.ack(first.serial);
  paint(first);
  await take();

  // Four in one tile, so that each change there is sent with the ones before it; two more
  // across a tile edge.
  const windows = [[20, 20], [140, 20], [20, 140], [140, 140], [700, 300], [820, 300]];
  for (const [x, y] of windows) {
    const win = spawn('xev', ['-geometry', `100x100+${x}+${y}`], { env: { ...process.env, ...xvfb.env }, stdio: 'ignore' });
    t.after(() => win.kill());
    const shown = await v.batch(15000);  // the window comes on screen
    v.ack(shown.serial);
    paint(shown);
    await take();
  }
  const error = (sx, sy) => {
    const want = pattern.pixel(sx, sy), o = (sy * W + sx) * 3;
    return (Math.abs(screen[o] - want[0]) + Math.abs(screen[o + 1] - want[1]) + Math.abs(screen[o + 2] - want[2])) / 3;
  };
  const look = () => {
    let outside = 0, outsideN = 0;
    const inside = windows.map(() => [0, 0]);
    for (let sy = 0; sy < H; sy += 2) {
      for (let sx = 0; sx < W; sx += 2) {
        const near = windows.some(([x, y]) => sx >= x - 20 && sx < x + 140 && sy >= y - 20 && sy < y + 140);
        if (!near) { outside += error(sx, sy); outsideN++; continue; }
        windows.forEach(([x, y], k) => {
          if (sx >= x + 20 && sx < x + 80 && sy >= y + 20 && sy < y + 80) { inside[k][0] += error(sx, sy); inside[k][1]++; }
        });
      }
    }
    return { outside: outside / outsideN, inside: inside.map(([sum, n]) => sum / n) };
  };
  // What is still on its way (a loaded machine may be slow) is taken until the screen is
  // complete, or nothing more comes for a while.
  let seen = look();
  await until(() => `the windows on the viewer's screen (mean errors ${JSON.stringify(seen)})`, async () => {
    if (seen.outside < 8 && seen.inside.every((d) => d > 20)) return true;
    if (await v.quiet(2000, { binary: true })) return 'quiet';
    const b = await v.batch();
    v.ack(b.serial);
    paint(b);
    seen = look();
    return false;
  }, { intervalMs: 0 });
  assert.ok(seen.outside < 8, `the pattern around the windows: mean error ${seen.outside}`);
  seen.inside.forEach((d, k) => assert.ok(d > 20, `window ${k} is on the viewer's screen: mean difference ${d}`));
});

// ---- negative acknowledgement and refresh ----

test('NACK of an outstanding batch resets the viewer; three in a row close it', async (t) => {
  putPattern(xvfb, '#305070');
  const mark = server.lines.length;
  const v = await viewer(t);
  await drain(v);

  putPattern(xvfb, '#705030');
  const changed = await v.batch();
  assert.equal(changed.size, null);
  v.nack(changed.serial);
  const line = await nextLine(/^\[video\] NACK from client \d+ lot \d+ rejets consecutifs=\d+ fermeture=\w+$/, mark);
  const id = /client (\d+)/.exec(line)[1];
  assert.equal(line, `[video] NACK from client ${id} lot ${changed.serial} rejets consecutifs=1 fermeture=FALSE`);

  // The reset batch: the size, then the whole screen again, in its new colour.
  const reset = await resetBatch(v);
  assert.ok(reset.serial > changed.serial);
  assert.deepEqual([reset.size.width, reset.size.height], [W, H]);
  assertCoversScreen(reset.tiles);
  for (const tile of reset.tiles) assert.ok(tileError(tile, () => [0x70, 0x50, 0x30]) < 8);

  // A NACK of a batch already acknowledged changes nothing and writes nothing.
  v.ack(reset.serial);
  const last = await settle(v, reset);
  const before = server.lines.length;
  v.nack(last.serial);
  assert.equal(await v.quiet(600, { binary: true }), true);
  assert.ok(!server.lines.slice(before).some((l) => l.startsWith('[video] NACK')));

  // An accepted ACK started the count again; three accepted NACKs in a row close the viewer.
  putPattern(xvfb, '#305070');
  let next = await v.batch();
  for (let n = 1; n <= 3; n++) {
    v.nack(next.serial);
    const closing = n === 3 ? 'TRUE' : 'FALSE';
    await nextLine(new RegExp(`^\\[video\\] NACK from client ${id} lot ${next.serial} rejets consecutifs=${n} fermeture=${closing}$`), before);
    if (n < 3) next = await resetBatch(v);   // each NACK is followed by a reset batch
  }
  await v.closed;
});

test('R resends the whole screen once; another R within 2 s is ignored; with batches in flight it waits for them', async (t) => {
  const pattern = putPattern(xvfb);
  const v = await viewer(t);
  const last = await drain(v);

  v.refresh();
  const reset = await v.batch();
  // The server accepted the refresh before it sent this reset: its 2 s are surely over
  // 2 s after the reset arrived, however long the request took to reach it.
  const refreshedBy = performance.now();
  assert.equal(reset.serial, last.serial + 1);
  assert.notEqual(reset.size, null);
  assertCoversScreen(reset.tiles);
  for (const tile of reset.tiles) assert.ok(tileError(tile, pattern.pixel) < 8);
  v.ack(reset.serial);
  await settle(v);

  v.refresh();                       // within 2000 ms of the last accepted one
  assert.equal(await v.quiet(800, { binary: true }), true, 'a second refresh inside 2 s was served');

  // Once 2 s have passed since the accepted refresh, a refresh with a batch in flight waits
  // for that batch's acknowledgement, then the reset comes.
  putPattern(xvfb, '#102030');
  const inFlight = await v.batch();
  assert.equal(inFlight.size, null);
  const wait = refreshedBy + 2100 - performance.now();
  if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
  v.refresh();
  assert.equal(await v.quiet(500, { binary: true }), true, 'a reset before the flight was acknowledged');
  v.ack(inFlight.serial);
  const after = await v.batch();
  assert.notEqual(after.size, null);
  assertCoversScreen(after.tiles);
});
