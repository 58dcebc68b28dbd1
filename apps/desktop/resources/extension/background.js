// The extension's service worker: the context-menu entry, the link to the
// desktop program, and the saves the picker and the drop target ask for.
//
// The browser stops an idle worker. While the link is open its pings keep
// the worker awake; while the program is away an alarm wakes the worker
// every half minute to try again, and every save tries at once.

import { COLLECTOR_URL } from "./endpoint.js";
import { Collector } from "./connection.js";
import * as P from "./protocol.js";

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
      work = saveBatch(msg.items, msg.pageUrl, tabId).then((reply) => {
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
    const reply = await collector.request(P.saveMessage(url, pageUrl));
    return P.worthUploading(reply) ? await upload(url, pageUrl, tabId, frameId) : reply;
  } catch (e) {
    return { ok: false, error: String(e?.message ?? e) };
  }
}

// items: [{ url, index }]; the answer has one result per item, by index.
async function saveBatch(items, pageUrl, tabId) {
  const results = new Map();
  const byUrl = [];
  const uploads = [];
  for (const it of items) {
    const how = P.route(it.url);
    if (how === "url") byUrl.push(it);
    else if (how === "blob") uploads.push(it);
    else results.set(it.index, { index: it.index, ok: false, error: "这种地址的图片无法保存" });
  }
  try {
    for (const part of P.chunk(byUrl)) {
      const reply = await collector.request(P.batchMessage(part, pageUrl));
      if (!Array.isArray(reply.results) || reply.results.length !== part.length) {
        for (const it of part) results.set(it.index, { index: it.index, ok: false, error: reply.error ?? "程序的回复无法读取" });
        continue;
      }
      reply.results.forEach((r, i) => {
        const it = part[i];
        if (P.worthUploading(r)) uploads.push(it);
        else results.set(it.index, { ...r, index: it.index });
      });
    }
    for (const it of uploads) {
      const r = await upload(it.url, pageUrl, tabId, 0);
      results.set(it.index, { ...r, index: it.index });
    }
  } catch (e) {
    // The link went away: what was not answered is not saved.
    for (const it of items) {
      if (!results.has(it.index)) results.set(it.index, { index: it.index, ok: false, error: String(e?.message ?? e) });
    }
  }
  const ordered = items.map((it) => results.get(it.index) ?? { index: it.index, ok: false, error: "未保存" });
  const saved = ordered.filter((r) => r.ok).length;
  return { ok: saved === items.length, saved, total: items.length, results: ordered };
}

// Reads the image in the browser and sends its bytes.
async function upload(url, pageUrl, tabId, frameId) {
  let got;
  try {
    got = await readImage(url, tabId, frameId);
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
  return collector.request(meta, got.bytes);
}

async function readImage(url, tabId, frameId) {
  if (url.startsWith("data:")) {
    const d = P.decodeDataUrl(url);
    if (!d) throw new Error("data: 地址无效");
    return { bytes: d.bytes, contentType: d.contentType, effectiveUrl: url };
  }
  if (!url.startsWith("blob:")) {
    try {
      return await fetchBytes(url);
    } catch (e) {
      if (tabId === undefined) throw e;
      // Some images only come with the page's own cookies and context.
    }
  }
  if (tabId === undefined) throw new Error("找不到图片所在的页面");
  const [res] = await chrome.scripting.executeScript({
    target: { tabId, frameIds: [frameId ?? 0] },
    world: "MAIN",
    func: readInPage,
    args: [url],
  });
  const r = res?.result;
  if (!r || r.error) throw new Error(r?.error ?? "页面没有交出图片");
  const d = P.decodeDataUrl(r.dataUrl);
  return { bytes: d.bytes, contentType: r.contentType || d.contentType, effectiveUrl: r.effectiveUrl };
}

async function fetchBytes(url) {
  const res = await fetch(url, { credentials: "include" });
  if (!res.ok) throw new Error(`${res.status} ${res.statusText}`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  return { bytes, contentType: res.headers.get("content-type") ?? "", effectiveUrl: res.url || url };
}

// Runs in the page: blob: addresses belong to it alone.
async function readInPage(url) {
  try {
    const res = await fetch(url, { credentials: "include" });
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
