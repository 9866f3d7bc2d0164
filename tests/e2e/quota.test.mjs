// A viewer that goes over a quota is closed, but only after what the server had queued to it
// before: the replies to its earlier requests are not lost with the connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startXvfb, startServer, putPattern, parseMessage, VIEW_TOKEN } from './lib/harness.mjs';
import { msg, command, readyViewer } from './lib/fixtures.mjs';

let xvfb;
let server;

before(async () => {
  xvfb = await startXvfb();
  putPattern(xvfb, '#446688');
  server = await startServer({ display: xvfb, viewToken: VIEW_TOKEN, args: ['--fps', '10'] });
});

after(async () => {
  await server.stop();
  await xvfb.stop();
});

const isClipReply = (e) => e.binary && e.data[0] === 0x63 && e.data[1] === 0x52;

// The clipboard quota holds eight requests at once: the ninth of a burst closes the
// connection. Each of the eight before it is answered first (4, 4: a view-only viewer may
// not use the clipboard, so each is answered as it arrives). A close that cuts the replies
// off loses them only now and then, so the burst is made on many connections in turn (28
// in this file, each from a loopback address of its own: the server admits a burst of 32
// connections, then 4 a second, and one address a burst of 16).
test('the ninth clipboard request of a burst closes the connection after the eight replies', async () => {
  const rounds = 20;
  const serials = [];  // per round, the serials of the replies received
  const codes = [];    // per round, the close code
  for (let round = 0; round < rounds; ++round) {
    const ready = await readyViewer(server, { token: VIEW_TOKEN, address: `127.0.0.${10 + round}` });
    const epoch = ready.first.state.epoch;
    for (let serial = 1; serial <= 9; ++serial) ready.viewer.send(msg.clip({ epoch, serial, op: 2 }));
    codes.push((await ready.viewer.closed).code);
    const replies = ready.viewer.queue.filter(isClipReply).map((e) => parseMessage(e.data));
    assert.ok(replies.every((r) => r.setStatus === 4 && r.getStatus === 4), `round ${round}`);
    serials.push(replies.map((r) => r.serial).join(','));
    await server.waitLine(new RegExp(`^\\[ws\\] Connection closed: ${ready.id}$`), 10000);
  }
  assert.deepEqual(serials, Array(rounds).fill('1,2,3,4,5,6,7,8'));
  assert.deepEqual(codes, Array(rounds).fill(1008), 'a close frame after the replies');
});

// The same burst from the viewer in control: the first request goes to the clipboard
// service, and the next ones are answered busy while it is served. Its reply, prepared
// after the ninth request arrived, still comes before the close.
test('a burst from the viewer in control gets the reply still in service before the close', async () => {
  const rounds = 8;
  const serials = [];
  const codes = [];
  for (let round = 0; round < rounds; ++round) {
    const ready = await readyViewer(server, { address: `127.0.0.${40 + round}` });
    assert.equal(await command(ready.viewer, 'G'), 'CTRL GRANTED');
    const epoch = ready.first.state.epoch;
    for (let serial = 1; serial <= 9; ++serial) ready.viewer.send(msg.clip({ epoch, serial, op: 2 }));
    codes.push((await ready.viewer.closed).code);
    const replies = ready.viewer.queue.filter(isClipReply).map((e) => parseMessage(e.data));
    serials.push(replies.map((r) => r.serial).sort((a, b) => a - b).join(','));
    await server.waitLine(new RegExp(`^\\[ws\\] Connection closed: ${ready.id}$`), 10000);
  }
  assert.deepEqual(serials, Array(rounds).fill('1,2,3,4,5,6,7,8'));
  assert.deepEqual(codes, Array(rounds).fill(1008));
});
