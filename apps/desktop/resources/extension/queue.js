// Saves chosen images one after another, each with its own state and its
// own time limit, so one image that never comes cannot hold up the rest.

// The collector gives up on a download after 30 s (its connect limit of
// 10 s inside); the reply to a save comes within that and the import.
export const SAVE_REPLY_LIMIT_MS = 45_000;
// The browser's own read of an image, both of its tries together.
export const READ_LIMIT_MS = 30_000;
// One image at most: the program's try, the browser's read and the upload.
export const ITEM_LIMIT_MS = SAVE_REPLY_LIMIT_MS + READ_LIMIT_MS + SAVE_REPLY_LIMIT_MS;

export const STATES = ["waiting", "saving", "saved", "failed"];

export class TimedOut extends Error {}

// `work` settles within `ms`, or the answer is a TimedOut with `message`.
// `onLate` is told when the limit struck, so the work can be let go.
export function within(work, ms, message, { onLate = () => {}, setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  return new Promise((resolve, reject) => {
    const timer = setTimer(() => {
      onLate();
      reject(new TimedOut(message));
    }, ms);
    Promise.resolve(work).then(
      (v) => {
        clearTimer(timer);
        resolve(v);
      },
      (e) => {
        clearTimer(timer);
        reject(e);
      },
    );
  });
}

export function limitText(ms) {
  return `超过 ${Math.round(ms / 1000)} 秒仍未完成`;
}

// items: [{ url, index }]; save(item) answers a reply ({ ok, name?, error? }).
// onState(index, { state, name?, error? }) hears every change, in order.
// The answer has one result per item, in item order.
export async function saveInTurn(items, save, onState, { limitMs = ITEM_LIMIT_MS, timers = {} } = {}) {
  for (const it of items) onState(it.index, { state: "waiting" });
  const results = [];
  for (const it of items) {
    onState(it.index, { state: "saving" });
    let r;
    try {
      r = await within(save(it), limitMs, limitText(limitMs), timers);
    } catch (e) {
      r = { ok: false, error: String(e?.message ?? e) };
    }
    if (!r || typeof r !== "object") r = { ok: false, error: "程序的回复无法读取" };
    const result = r.ok
      ? { index: it.index, ok: true, asset_id: r.asset_id, name: r.name ?? "" }
      : { index: it.index, ok: false, error: r.error || "未知错误" };
    results.push(result);
    onState(it.index, result.ok ? { state: "saved", name: result.name } : { state: "failed", error: result.error });
  }
  const saved = results.filter((r) => r.ok).length;
  return { ok: saved === items.length, saved, total: items.length, results };
}
