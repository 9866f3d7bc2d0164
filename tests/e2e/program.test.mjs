// End-to-end tests of the program: its command line, exit codes and start-up lines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startXvfb, startServer, connect, putPattern, tileError } from './lib/harness.mjs';

let xvfb;
before(async () => { xvfb = await startXvfb(); });
after(async () => { await xvfb?.stop(); });

test('a server on a virtual display authenticates a viewer and sends it the screen', async (t) => {
  const pattern = putPattern(xvfb);
  const server = await startServer({ display: xvfb });
  t.after(() => server.stop());
  const viewer = await connect(server.port);
  t.after(() => viewer.close());

  assert.deepEqual(await viewer.auth(), ['OK CTRL', 'MONITOR_LAYOUT 1 1280 720 0 0 1280 720']);
  const batch = await viewer.batch();
  assert.deepEqual([batch.size.width, batch.size.height], [1280, 720]);
  const covered = batch.tiles.reduce((sum, tile) => sum + tile.width * tile.height, 0);
  assert.equal(covered, 1280 * 720);
  for (const tile of batch.tiles) assert.ok(tileError(tile, pattern.pixel) < 8, `tile ${tile.x},${tile.y}`);
  assert.notEqual(batch.serial, 0);
});
