// Smoke test with a browser's own WebSocket: headless Chromium speaks to the running program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { createServer } from 'node:http';
import path from 'node:path';
import { startXvfb, startServer, putPattern, TOKEN } from './lib/harness.mjs';
import { assertNoSecrets } from './lib/fixtures.mjs';

const CHROMIUM = '/usr/bin/chromium';

let playwright = null;
try {
  playwright = await import('playwright-core');
} catch { /* reported as the reason to skip */ }

const skip = !existsSync(CHROMIUM)
  ? `${CHROMIUM} is missing: scripts/setup installs the chromium package`
  : !playwright ? 'playwright-core is missing: run npm install in tests/e2e' : false;

// Runs in the page: connects, authenticates, acknowledges every batch at once and records
// what arrived in window.viewer. The first tile is decoded by the browser itself.
function viewerInPage({ url, token }) {
  const v = { texts: [], batches: [], current: [], protocol: null, closed: null, error: null, firstTile: null };
  window.viewer = v;
  const ws = new WebSocket(url, 'vimbrix9');
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => {
    v.protocol = ws.protocol;
    ws.send(`AUTH ${token} jpeg`);
  };
  ws.onclose = (e) => { v.closed = e.code; };
  ws.onerror = () => { v.error = 'error'; };
  ws.onmessage = (e) => {
    if (typeof e.data === 'string') { v.texts.push(e.data); return; }
    const bytes = new Uint8Array(e.data);
    const tag = String.fromCharCode(bytes[0]);
    v.current.push(tag);
    if (tag === 'T' && !v.firstTile) {
      const view = new DataView(e.data);
      const tile = { width: view.getUint16(5, true), height: view.getUint16(7, true) };
      v.firstTile = tile;
      createImageBitmap(new Blob([bytes.subarray(9)], { type: 'image/jpeg' }))
        .then((img) => { tile.decoded = [img.width, img.height]; }, (err) => { tile.decoded = String(err); });
    }
    if (tag === 'B') {
      const serial = new DataView(e.data).getUint32(1, true);
      v.batches.push({ serial, tags: v.current.join('') });
      v.current = [];
      const ack = new Uint8Array(5);
      ack[0] = 0x41;
      new DataView(ack.buffer).setUint32(1, serial, true);
      ws.send(ack);
    }
  };
}

test('a viewer in headless Chromium authenticates, gets batches and acknowledges them', { skip }, async (t) => {
  const dir = mkdtempSync(path.join(tmpdir(), 'vimbrix-e2e-browser-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const metrics = path.join(dir, 'metrics.csv');
  const xvfb = await startXvfb();
  t.after(() => xvfb.stop());
  putPattern(xvfb, '#336699');
  const server = await startServer({ display: xvfb, args: ['--fps', '10', '--metrics-csv', metrics] });
  let stopped = null;
  t.after(async () => { stopped ??= await server.stop(); });

  const browser = await playwright.chromium.launch({ executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox'] });
  t.after(() => browser.close());
  // The page comes from this machine: Chromium refuses connections from pages of other
  // origins (about:blank included) to loopback addresses.
  const http = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>vimbrix e2e viewer</title>');
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  t.after(() => http.close());
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${http.address().port}/`);
  await page.evaluate(viewerInPage, { url: `ws://127.0.0.1:${server.port}/kvm`, token: TOKEN });

  const state = () => page.evaluate(() => window.viewer);
  await page.waitForFunction(() => window.viewer.batches.length >= 1 || window.viewer.closed,
    null, { timeout: 10000 });
  let v = await state();
  assert.equal(v.protocol, 'vimbrix9', JSON.stringify(v) + server.lines.slice(-5).join('\n'));
  assert.equal(v.texts[0], 'OK CTRL');
  assert.match(v.texts[1], /^MONITOR_LAYOUT 1 1280 720 0 0 1280 720$/);
  assert.equal(v.batches[0].serial, 1);
  assert.match(v.batches[0].tags, /^D+ST+H?CB$/);
  await page.waitForFunction(() => window.viewer.firstTile?.decoded, null, { timeout: 5000 });
  v = await state();
  assert.deepEqual(v.firstTile.decoded, [v.firstTile.width, v.firstTile.height], 'the browser decodes the JPEG');

  // Four changes on screen: without the page's acknowledgements the window of three
  // unacknowledged batches would stop the fourth.
  const colors = ['#aa2222', '#22aa22', '#2222aa', '#aaaa22'];
  for (const color of colors) {
    const seen = (await state()).batches.length;
    putPattern(xvfb, color);
    await page.waitForFunction((n) => window.viewer.batches.length > n
      && window.viewer.batches.at(-1).tags.includes('T'), seen, { timeout: 5000 });
  }
  v = await state();
  assert.ok(v.batches.length >= 5, `${v.batches.length} batches`);
  assert.equal(v.closed, null);

  stopped = await server.stop();
  assert.equal(stopped.code, 0);
  // The server counted the page's acknowledgements (the last row is written at stop).
  const last = readFileSync(metrics, 'latin1').trimEnd().split('\r\n').at(-1).split(',').map(Number);
  assert.ok(last[9] >= 4, `acks counted: ${last[9]}`);
  assertNoSecrets([...stopped.lines, ...stopped.stderr], [TOKEN], 'server output');
});
