// The extension's service worker: the context-menu entry, the link to the
// desktop program, and the saves the picker and the drop target ask for.
//
// The browser stops an idle worker. While the link is open its pings keep
// the worker awake; while the program is away an alarm wakes the worker
// every half minute to try again, and every save tries at once.

import { COLLECTOR_URL } from "./endpoint.js";
import { Collector } from "./connection.js";
import * as P from "./protocol.js";
import { READ_LIMIT_MS, SAVE_REPLY_LIMIT_MS, saveInTurn, within } from "./queue.js";

const MENU_ID = "lumenarch-save-image";
const RECONNECT_ALARM = "lumenarch-reconnect";

const collector = new Collector(COLLECTOR_URL, { onState: showState });

chrome.runtime.onInstalled.addListener(() => {
  chrome.contextMenus.create({ id: MENU_ID, title: "保存图片到 Lumenarch", contexts: ["image"] });
});

chrome.alarms.get(RECONNECT_ALARM).then((a) => {
  if (!a) chrome.alarms.create(RECONNECT_ALARM, { periodInMinutes: 0.5 });
});
chrome.alarms.onAlarm.addListener((a) => {
  if (a.name === RECONNECT_ALARM) collector.connect().catch(() => {});
});
chrome.runtime.onStartup.addListener(() => collector.connect().catch(() => {}));
collector.connect().catch(() => showState(false));

chrome.contextMenus.onClicked.addListener((info, tab) => {
  if (info.menuItemId !== MENU_ID) return;
  const pageUrl = info.frameUrl || info.pageUrl || tab?.url;
  saveOne({ url: info.srcUrl, pageUrl, tabId: tab?.id, frameId: info.frameId ?? 0 }).then((reply) => notify(reply));
});

chrome.runtime.onMessage.addListener((msg, sender, respond) => {
  const tabId = msg.tabId ?? sender.tab?.id;
  const frameId = msg.frameId ?? sender.frameId ?? 0;
  let work;
  switch (msg?.kind) {
    case "status":
      work = collector.connect().then(
        () => ({ connected: true }),
        () => ({ connected: false }),
      );
      break;
    case "save_one":
      work = saveOne({ url: msg.url, pageUrl: msg.pageUrl, tabId, frameId }).then((reply) => {
        notify(reply);
        return reply;
      });
      break;
    case "save_batch":
      work = saveItems(msg.items, msg.pageUrl, tabId, () => {}).then((reply) => {
        showResult(reply);
        return reply;
      });
      break;
    default:
      return false;
  }
  work.then(respond, (e) => respond({ ok: false, error: String(e?.message ?? e) }));
  return true;  // the answer comes later
});

async function saveOne({ url, pageUrl, tabId, frameId }) {
  try {
    const how = P.route(url);
    if (!how) return { ok: false, error: "这种地址的图片无法保存" };
    if (how === "blob") return await upload(url, pageUrl, tabId, frameId);
    const reply = await collector.request(P.saveMessage(url, pageUrl), undefined, SAVE_REPLY_LIMIT_MS);
    return P.worthUploading(reply) ? await upload(url, pageUrl, tabId, frameId) : reply;
  } catch (e) {
    return { ok: false, error: String(e?.message ?? e) };
  }
}

// items: [{ url, index }], saved one after another; onState hears each
// item's state as it changes. The answer has one result per item.
function saveItems(items, pageUrl, tabId, onState) {
  return saveInTurn(items, (it) => saveOne({ url: it.url, pageUrl, tabId, frameId: 0 }), onState);
}

// The picker's saves go on when its popup closes; while it is open it hears
// every item's state.
chrome.runtime.onConnect.addListener((port) => {
  if (port.name !== "save") return;
  let open = true;
  port.onDisconnect.addListener(() => {
    open = false;
  });
  const post = (m) => {
    if (!open) return;
    try {
      port.postMessage(m);
    } catch {
      open = false;
    }
  };
  port.onMessage.addListener((msg) => {
    if (msg?.kind !== "save_items") return;
    saveItems(msg.items, msg.pageUrl, msg.tabId, (index, state) => post({ kind: "item", index, ...state })).then((reply) => {
      showResult(reply);
      post({ kind: "done", reply });
    });
  });
});

// Reads the image in the browser and sends its bytes.
async function upload(url, pageUrl, tabId, frameId) {
  let got;
  try {
    got = await readImage(url, tabId, frameId, Date.now() + READ_LIMIT_MS);
  } catch (e) {
    return { ok: false, error: `读取图片失败：${e?.message ?? e}` };
  }
  if (got.bytes.byteLength > P.UPLOAD_LIMIT) return { ok: false, error: "图片超过 50 MiB，无法保存" };
  const meta = P.blobMetadata({
    requestedUrl: url,
    effectiveUrl: got.effectiveUrl,
    pageUrl,
    contentType: got.contentType || undefined,
  });
  return collector.request(meta, got.bytes, SAVE_REPLY_LIMIT_MS);
}

const READ_TIMED_OUT = `${READ_LIMIT_MS / 1000} 秒内没有读到图片`;

function readError(e) {
  return e?.name === "TimeoutError" || e?.name === "AbortError" ? new Error(READ_TIMED_OUT) : e;
}

// Both tries share one deadline: an image that never comes is given up once.
async function readImage(url, tabId, frameId, deadline) {
  const left = () => deadline - Date.now();
  if (url.startsWith("data:")) {
    const d = P.decodeDataUrl(url);
    if (!d) throw new Error("data: 地址无效");
    return { bytes: d.bytes, contentType: d.contentType, effectiveUrl: url };
  }
  if (!url.startsWith("blob:")) {
    try {
      return await fetchBytes(url, left());
    } catch (e) {
      if (tabId === undefined || left() <= 0) throw readError(e);
      // Some images only come with the page's own cookies and context.
    }
  }
  if (tabId === undefined) throw new Error("找不到图片所在的页面");
  const [res] = await within(
    chrome.scripting.executeScript({
      target: { tabId, frameIds: [frameId ?? 0] },
      world: "MAIN",
      func: readInPage,
      args: [url, left()],
    }),
    left() + 1000,
    READ_TIMED_OUT,
  );
  const r = res?.result;
  if (r?.timedOut) throw new Error(READ_TIMED_OUT);
  if (!r || r.error) throw new Error(r?.error ?? "页面没有交出图片");
  const d = P.decodeDataUrl(r.dataUrl);
  return { bytes: d.bytes, contentType: r.contentType || d.contentType, effectiveUrl: r.effectiveUrl };
}

async function fetchBytes(url, limitMs) {
  const res = await fetch(url, { credentials: "include", signal: AbortSignal.timeout(Math.max(1, limitMs)) });
  if (!res.ok) throw new Error(`${res.status} ${res.statusText}`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  return { bytes, contentType: res.headers.get("content-type") ?? "", effectiveUrl: res.url || url };
}

// Runs in the page: blob: addresses belong to it alone.
async function readInPage(url, limitMs) {
  try {
    const res = await fetch(url, { credentials: "include", signal: AbortSignal.timeout(Math.max(1, limitMs)) });
    if (!res.ok) return { error: `${res.status} ${res.statusText}` };
    const blob = await res.blob();
    const dataUrl = await new Promise((resolve, reject) => {
      const fr = new FileReader();
      fr.onload = () => resolve(fr.result);
      fr.onerror = () => reject(fr.error);
      fr.readAsDataURL(blob);
    });
    return { dataUrl, contentType: blob.type, effectiveUrl: res.url || url };
  } catch (e) {
    if (e?.name === "TimeoutError" || e?.name === "AbortError") return { timedOut: true };
    return { error: String(e?.message ?? e) };
  }
}

function showState(connected) {
  chrome.action.setTitle({ title: connected ? "Lumenarch：已连接" : "Lumenarch：未连接（请先启动程序）" });
  chrome.action.setBadgeText({ text: connected ? "" : "off" });
  chrome.action.setBadgeBackgroundColor({ color: "#8a8f98" });
  chrome.storage.session.set({ connected }).catch(() => {});
}

function showResult(reply) {
  const text = P.summary(reply);
  const batch = typeof reply.total === "number";
  chrome.action.setBadgeText({ text: reply.ok ? (batch ? String(reply.saved) : "✓") : "!" });
  chrome.action.setBadgeBackgroundColor({ color: reply.ok ? "#2f9e44" : "#e03131" });
  chrome.action.setTitle({ title: `Lumenarch：${text}` });
  chrome.storage.session.set({ lastReply: { ok: !!reply.ok, text, at: Date.now() } }).catch(() => {});
}

function notify(reply) {
  showResult(reply);
  chrome.notifications
    .create({
      type: "basic",
      iconUrl: "icons/128.png",
      title: reply.ok ? "Lumenarch：已保存" : "Lumenarch：未保存",
      message: P.summary(reply),
    })
    .catch(() => {});
}
