// The link to the collector: replies matched to requests in order, an
// upload answered once, a lost link failing what waits and opening again on
// the next use.
import assert from "node:assert/strict";
import { test } from "node:test";

import { Collector } from "../../resources/extension/connection.js";

// A stand-in socket: the test opens, answers and closes it by hand.
function fakeSockets() {
  const made = [];
  class FakeSocket {
    constructor(url) {
      this.url = url;
      this.readyState = 0;
      this.sent = [];
      made.push(this);
    }
    send(data) { this.sent.push(data); }
    close() {
      if (this.readyState === 3) return;
      this.readyState = 3;
      this.onclose?.({});
    }
    open() { this.readyState = 1; this.onopen?.({}); }
    reply(obj) { this.onmessage?.({ data: typeof obj === "string" ? obj : JSON.stringify(obj) }); }
  }
  return { made, FakeSocket };
}

const tick = () => new Promise((r) => setImmediate(r));

function collector() {
  const { made, FakeSocket } = fakeSockets();
  const states = [];
  const c = new Collector("ws://127.0.0.1:39871/ws", { WebSocketImpl: FakeSocket, onState: (s) => states.push(s) });
  return { c, made, states };
}

test("replies go to their requests in order; the first message is a ping", async (t) => {
  const { c, made, states } = collector();
  t.after(() => c.close());
  const opened = c.connect();
  made[0].open();
  await opened;
  assert.deepEqual(states, [true]);
  const a = c.request('{"type":"save","url":"https://e.com/a.png"}');
  const b = c.request('{"type":"save","url":"https://e.com/b.png"}');
  await tick();
  assert.deepEqual(made[0].sent.map((s) => JSON.parse(s).type), ["ping", "save", "save"]);
  made[0].reply({ ok: true, pong: true });
  made[0].reply({ ok: true, asset_id: "A", name: "a" });
  made[0].reply({ ok: false, error: "media: download is not a supported image" });
  assert.equal((await a).asset_id, "A");
  assert.equal((await b).error, "media: download is not a supported image");
});

test("an upload sends its announcement and bytes and waits for one reply", async (t) => {
  const { c, made } = collector();
  t.after(() => c.close());
  const opened = c.connect();
  made[0].open();
  await opened;
  made[0].reply({ ok: true, pong: true });
  const bytes = new Uint8Array([1, 2, 3]);
  const up = c.request('{"type":"save_blob","url":"blob:x"}', bytes);
  const after = c.request('{"type":"ping"}');
  await tick();
  assert.deepEqual(made[0].sent.slice(1), ['{"type":"save_blob","url":"blob:x"}', bytes, '{"type":"ping"}']);
  made[0].reply({ ok: true, asset_id: "U", name: "u" });
  made[0].reply({ ok: true, pong: true });
  assert.equal((await up).asset_id, "U");
  assert.equal((await after).pong, true);
});

test("a lost link fails what waits, says so, and opens again on the next use", async (t) => {
  const { c, made, states } = collector();
  t.after(() => c.close());
  const opened = c.connect();
  made[0].open();
  await opened;
  made[0].reply({ ok: true, pong: true });
  const pending = c.request('{"type":"save","url":"https://e.com/a.png"}');
  await tick();
  made[0].close();
  await assert.rejects(pending, /连接已断开/);
  assert.deepEqual(states, [true, false]);

  // The program is not there yet: the attempt fails and nothing is left half open.
  const refused = c.connect();
  made[1].close();
  await assert.rejects(refused, /请先启动程序/);

  // It started meanwhile: the next save opens a new link and is answered there.
  const later = c.request('{"type":"save","url":"https://e.com/b.png"}');
  await tick();
  assert.equal(made.length, 3);
  made[2].open();
  await tick();
  assert.deepEqual(made[2].sent.map((s) => JSON.parse(s).type), ["save", "ping"]);
  made[2].reply({ ok: true, asset_id: "B", name: "b" });
  made[2].reply({ ok: true, pong: true });
  assert.equal((await later).asset_id, "B");
  assert.deepEqual(states, [true, false, true]);
});
