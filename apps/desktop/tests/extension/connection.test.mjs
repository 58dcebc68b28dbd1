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

// `program.running` decides whether the plain request that comes first is answered.
function collector() {
  const { made, FakeSocket } = fakeSockets();
  const states = [];
  const program = { running: true, asked: [] };
  const fetchImpl = async (url) => {
    program.asked.push(url);
    if (!program.running) throw new TypeError("Failed to fetch");
    return { status: 404 };
  };
  const c = new Collector("ws://127.0.0.1:39871/ws", { WebSocketImpl: FakeSocket, fetchImpl, onState: (s) => states.push(s) });
  return { c, made, states, program };
}

// Connects, opening the socket the collector makes.
async function open(c, made) {
  const opened = c.connect();
  const n = made.length;
  while (made.length === n) await tick();
  made.at(-1).open();
  await opened;
}

test("replies go to their requests in order; the first message is a ping", async (t) => {
  const { c, made, states, program } = collector();
  t.after(() => c.close());
  await open(c, made);
  assert.deepEqual(program.asked, ["http://127.0.0.1:39871/"]);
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
  await open(c, made);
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
  const { c, made, states, program } = collector();
  t.after(() => c.close());
  await open(c, made);
  made[0].reply({ ok: true, pong: true });
  const pending = c.request('{"type":"save","url":"https://e.com/a.png"}');
  await tick();
  made[0].close();
  await assert.rejects(pending, /连接已断开/);
  assert.deepEqual(states, [true, false]);

  // The program is not there: the attempt fails without a WebSocket.
  program.running = false;
  await assert.rejects(c.connect(), /请先启动程序/);
  assert.equal(made.length, 1);

  // Something else holds the port and refuses the socket: it fails as well.
  program.running = true;
  const refused = c.connect();
  while (made.length === 1) await tick();
  made[1].close();
  await assert.rejects(refused, /请先启动程序/);

  // The program started meanwhile: the next save opens a new link and is answered there.
  const later = c.request('{"type":"save","url":"https://e.com/b.png"}');
  while (made.length === 2) await tick();
  made[2].open();
  await tick();
  const sent = made[2].sent.map((s) => JSON.parse(s).type);
  assert.deepEqual([...sent].sort(), ["ping", "save"]);
  // Answered in the order they went out, as the collector does.
  for (const type of sent) made[2].reply(type === "ping" ? { ok: true, pong: true } : { ok: true, asset_id: "B", name: "b" });
  assert.equal((await later).asset_id, "B");
  assert.deepEqual(states, [true, false, true]);
});
