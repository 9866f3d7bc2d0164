// Frame pacing of the Windows program under Wine: how many captures a second it makes at a
// given --fps with one ready viewer that acknowledges every batch, on a still screen (the
// pace alone: an unchanged capture is one read and one comparison, nothing is encoded) or,
// with "moving", while the screen changes (every capture a new frame to encode and send). The figure is read from the
// program's own --metrics-csv (successful captures over the last whole seconds) and set
// against what the pacing rule allows: one capture every ceil(1000 / fps) ms, 58.8 a second
// at --fps 60. On Windows a paced wait that rounds up to the system timer's 15.6 ms would
// give about 32. Run from the repository, after the Windows build, on an X display:
//
//   KVM_BUILD_DIR=$PWD/build-windows \
//   KVM_TEST_LAUNCHER='["'$PWD'/scripts/wine-run","--prefix","'$PWD'/build-windows/wine"]' \
//   DISPLAY=:N node bench/wine_pace.mjs [fps=60] [seconds=10] [still|moving]
//
// (Without KVM_TEST_LAUNCHER it measures the Linux program in KVM_BUILD_DIR the same way.)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launcher, startServer } from '../tests/e2e/lib/harness.mjs';
import { ackLoop, readyViewer, screenChanger } from '../tests/e2e/lib/e2e2.mjs';

const fps = Number(process.argv[2] ?? 60);
const seconds = Number(process.argv[3] ?? 10);
const moving = process.argv[4] === 'moving';
const display = process.env.DISPLAY;
if (!display) throw new Error('DISPLAY names no X display');

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'wine-pace-'));
const csv = path.join(dir, 'metrics.csv');
// Under Wine the Unix root is drive Z:.
const csvArg = launcher.length ? `Z:${csv.replace(/\//g, '\\')}` : csv;

const server = await startServer({
  display,
  args: ['--fps', String(fps), '--no-adaptive', '--metrics-csv', csvArg,
    '--session-policy', 'backend'],
});
const changer = moving ? screenChanger(display, { intervalMs: 5 })
  : { changes: () => 0, stop: async () => {} };
let result;
try {
  const ready = await readyViewer(server);
  const loop = ackLoop(ready.viewer);
  await new Promise((r) => setTimeout(r, (seconds + 2) * 1000));
  const batches = await loop.stop();
  await ready.viewer.close();
  const rows = fs.readFileSync(csv, 'utf8').trim().split(/\r?\n/).slice(1)
    .map((line) => line.split(',').map(Number));
  // The last `seconds` rows after the first (the viewer's first batch may fall in it).
  const tail = rows.slice(-(seconds + 1));
  const [first, last] = [tail[0], tail[tail.length - 1]];
  const captures = (last[2] - first[2]) * 1000 / (last[0] - first[0]);
  // The time one capture takes: the pace cannot be faster than that.
  const captureMs = (last[3] - first[3]) / Math.max(1, last[1] - first[1]);
  const step = fps >= 1000 ? 1 : Math.ceil(1000 / fps);
  const recent = batches.filter((b) => b.at >= Date.now() - seconds * 1000 - 2000);
  result = {
    fps_option: fps,
    captures_per_s: Number(captures.toFixed(1)),
    pacing_rule_per_s: Number((1000 / step).toFixed(1)),
    vs_rule: Number((captures * step / 1000).toFixed(3)),
    capture_ms_each: Number(captureMs.toFixed(2)),
    batches_per_s: Number((recent.length / seconds).toFixed(1)),
    screen_changes: changer.changes(),
    windows: launcher.length > 0,
  };
} finally {
  await changer.stop();
  await server.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
