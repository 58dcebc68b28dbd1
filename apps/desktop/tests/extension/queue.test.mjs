// Saving chosen images in turn: a state per image, a limit per image, and a
// queue that goes on past failures.
import assert from "node:assert/strict";
import { test } from "node:test";

import { saveInTurn, within, TimedOut } from "../../resources/extension/queue.js";

// Timers the test fires by hand.
function manualTimers() {
  const pending = new Map();
  let next = 1;
  return {
    setTimer: (fn, ms) => {
      pending.set(next, { fn, ms });
      return next++;
    },
    clearTimer: (id) => pending.delete(id),
    fireAll() {
      const due = [...pending.values()];
      pending.clear();
      for (const t of due) t.fn();
    },
    get count() {
      return pending.size;
    },
  };
}

const tick = () => new Promise((r) => setImmediate(r));

test("every image goes waiting, saving, then saved or failed, in order; a failure does not stop the rest", async () => {
  const items = [0, 1, 2, 3].map((i) => ({ url: `https://e.com/${i}.png`, index: i * 10 }));
  const replies = [
    { ok: true, asset_id: "A", name: "a" },
    { ok: false, error: "media: download https://e.com/1.png status 404 Not Found" },
    Promise.reject(new Error("与 Lumenarch 的连接已断开")),
    { ok: true, asset_id: "D", name: "d" },
  ];
  const seen = [];
  const asked = [];
  const reply = await saveInTurn(items, (it) => (asked.push(it.url), replies[asked.length - 1]), (i, s) => seen.push([i, s.state, s.error ?? s.name]));
  assert.deepEqual(asked, items.map((it) => it.url));
  assert.deepEqual(seen, [
    [0, "waiting", undefined], [10, "waiting", undefined], [20, "waiting", undefined], [30, "waiting", undefined],
    [0, "saving", undefined], [0, "saved", "a"],
    [10, "saving", undefined], [10, "failed", "media: download https://e.com/1.png status 404 Not Found"],
    [20, "saving", undefined], [20, "failed", "与 Lumenarch 的连接已断开"],
    [30, "saving", undefined], [30, "saved", "d"],
  ]);
  assert.deepEqual({ ...reply, results: reply.results.map((r) => [r.index, r.ok]) }, {
    ok: false, saved: 2, total: 4, results: [[0, true], [10, false], [20, false], [30, true]],
  });
});

test("an image that never answers fails with the limit as its reason and the next one is saved", async () => {
  const timers = manualTimers();
  const items = [{ url: "https://e.com/never.png", index: 0 }, { url: "https://e.com/ok.png", index: 1 }];
  const states = [];
  const done = saveInTurn(items, (it) => (it.index === 0 ? new Promise(() => {}) : { ok: true, name: "ok" }), (i, s) => states.push([i, s.state]), {
    limitMs: 120_000,
    timers,
  });
  await tick();
  assert.deepEqual(states.at(-1), [0, "saving"]);
  assert.equal(timers.count, 1);
  timers.fireAll();
  const reply = await done;
  assert.deepEqual(reply.results.map((r) => [r.ok, r.error ?? r.name]), [[false, "超过 120 秒仍未完成"], [true, "ok"]]);
  assert.equal(timers.count, 0);  // the answered one's timer is gone
});

test("replies that cannot be read count as failures with a reason", async () => {
  for (const [name, odd] of [["nothing", undefined], ["a text", "ok"], ["a refusal without its reason", { ok: false }]]) {
    const reply = await saveInTurn([{ url: "u", index: 0 }], () => odd, () => {});
    assert.equal(reply.results[0].ok, false, name);
    assert.ok(reply.results[0].error.length > 0, name);
  }
});

test("within: the work's own answer or refusal wins over a limit that has not struck", async () => {
  const timers = manualTimers();
  let late = 0;
  assert.equal(await within(Promise.resolve(7), 10, "late", { ...timers, onLate: () => late++ }), 7);
  await assert.rejects(within(Promise.reject(new Error("own")), 10, "late", timers), /own/);
  const never = within(new Promise(() => {}), 10, "10 秒", { ...timers, onLate: () => late++ });
  timers.fireAll();
  await assert.rejects(never, (e) => e instanceof TimedOut && e.message === "10 秒");
  assert.equal(late, 1);
});
