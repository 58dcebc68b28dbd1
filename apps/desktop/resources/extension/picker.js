// The toolbar's picker: the images of the page, chosen by the user, saved
// one after another with a state each. Opened as a tab, "?tab=<id>" names
// the page to pick from.

const $ = (id) => document.getElementById(id);
const grid = $("grid");
const state = { tabId: undefined, pageUrl: "", images: [], selected: new Set(), busy: false };

// Runs in the page (after candidate_finder.js): every image it shows, an
// image with a srcset by its best entry, not the one this screen chose.
function collectImages() {
  const best = (img) => {
    const list = img.getAttribute("srcset") || img.getAttribute("data-srcset") || "";
    const finder = globalThis.LumenarchCandidates;
    if (!list || !finder) return null;
    return finder.parseSrcset(list, document.baseURI)?.url ?? null;
  };
  const found = new Map();
  const add = (raw, w, h, alt) => {
    if (!raw) return;
    let url;
    try {
      url = new URL(raw, document.baseURI).href;
    } catch {
      return;
    }
    if (!/^(https?:|data:image\/|blob:)/i.test(url)) return;
    const prev = found.get(url);
    if (!prev || w * h > prev.w * prev.h) found.set(url, { url, w, h, alt: alt || "" });
  };
  for (const img of document.images) {
    if (img.naturalWidth && img.naturalWidth < 32 && img.naturalHeight < 32) continue;  // icons and pixels
    const chosen = best(img);
    // The size shown is that of the variant on screen, not of the chosen one.
    if (chosen) add(chosen, 0, 0, img.alt);
    else add(img.currentSrc || img.src, img.naturalWidth, img.naturalHeight, img.alt);
  }
  const all = document.querySelectorAll("body *");
  for (let i = 0; i < all.length && i < 5000; i++) {
    const bg = getComputedStyle(all[i]).backgroundImage;
    if (!bg || bg === "none") continue;
    for (const m of bg.matchAll(/url\(["']?([^"')]+)["']?\)/g)) add(m[1], 0, 0, "");
  }
  return { pageUrl: location.href, images: [...found.values()] };
}

async function targetTab() {
  const q = new URLSearchParams(location.search).get("tab");
  if (q) return chrome.tabs.get(Number(q));
  const [tab] = await chrome.tabs.query({ active: true, currentWindow: true });
  return tab;
}

function say(text, tone = "") {
  $("message").textContent = text;
  $("message").dataset.tone = tone;
}

function render() {
  grid.replaceChildren();
  if (state.images.length === 0) {
    const li = document.createElement("li");
    li.className = "empty";
    li.style.gridColumn = "1 / -1";
    li.textContent = "本页没有可保存的图片";
    grid.append(li);
  }
  state.images.forEach((im, i) => {
    const li = document.createElement("li");
    li.tabIndex = i === 0 ? 0 : -1;
    li.setAttribute("role", "option");
    li.dataset.index = String(i);
    li.title = im.alt || im.url.slice(0, 300);
    const img = document.createElement("img");
    img.src = im.url;
    img.alt = im.alt;
    img.loading = "lazy";
    const mark = document.createElement("span");
    mark.className = "mark";
    mark.textContent = "✓";
    const itemState = document.createElement("span");
    itemState.className = "state";
    li.append(img, mark, itemState);
    if (im.w && im.h) {
      const size = document.createElement("span");
      size.className = "size";
      size.textContent = `${im.w}×${im.h}`;
      li.append(size);
    }
    grid.append(li);
  });
  update();
}

function update() {
  for (const li of grid.querySelectorAll("li[data-index]")) {
    li.setAttribute("aria-selected", String(state.selected.has(Number(li.dataset.index))));
  }
  const n = state.selected.size;
  $("count").textContent = `${state.images.length} 张图片`;
  $("save").textContent = n ? `保存所选（${n}）` : "保存所选";
  $("save").disabled = state.busy || n === 0;
}

function toggle(i, only = false) {
  if (only) state.selected.clear();
  if (state.selected.has(i) && !only) state.selected.delete(i);
  else state.selected.add(i);
  update();
}

const STATE_TEXT = { waiting: "等待中", saving: "正在保存…", saved: "已保存", failed: "未保存" };

// One image's state as the background reports it.
function showItem(index, st) {
  const li = grid.querySelector(`li[data-index="${index}"]`);
  if (!li) return;
  li.dataset.result = st.state === "saved" ? "ok" : st.state === "failed" ? "bad" : st.state;
  li.querySelector(".mark").textContent = st.state === "saved" ? "✓" : st.state === "failed" ? "!" : "…";
  const label = li.querySelector(".state");
  label.textContent = st.state === "failed" ? `${STATE_TEXT.failed}：${st.error ?? ""}` : STATE_TEXT[st.state] ?? "";
  if (st.state === "saved") li.title = `已保存：${st.name ?? ""}`;
  else if (st.state === "failed") li.title = `未保存：${st.error ?? ""}`;
}

function finish(reply) {
  state.busy = false;
  const failed = [];
  for (const r of reply.results ?? []) {
    if (r.ok) state.selected.delete(r.index);
    else failed.push(r.error);
  }
  if (reply.ok) say(`已保存 ${reply.saved} 张图片`, "ok");
  else if (reply.results?.length) say(`已保存 ${reply.saved} / ${reply.total} 张；未保存的原因：${[...new Set(failed)].join("；")}`, "bad");
  else say(`未保存：${reply.error ?? "未知错误"}`, "bad");
  update();
}

function save() {
  if (state.busy || state.selected.size === 0) return;
  state.busy = true;
  update();
  const items = [...state.selected].sort((a, b) => a - b).map((i) => ({ url: state.images[i].url, index: i }));
  let done = 0;
  say(`正在保存 0 / ${items.length} 张图片…`);
  const port = chrome.runtime.connect({ name: "save" });
  port.onMessage.addListener((msg) => {
    if (msg?.kind === "item") {
      showItem(msg.index, msg);
      if (msg.state === "saved" || msg.state === "failed") say(`正在保存 ${++done} / ${items.length} 张图片…`);
    } else if (msg?.kind === "done") {
      finish(msg.reply);
      port.disconnect();
    }
  });
  port.onDisconnect.addListener(() => {
    if (state.busy) finish({ ok: false, error: "扩展的后台已停止，请重试", results: [] });
  });
  port.postMessage({ kind: "save_items", items, pageUrl: state.pageUrl, tabId: state.tabId });
}

function focusAt(i) {
  const items = [...grid.querySelectorAll("li[data-index]")];
  if (!items.length) return;
  const next = items[Math.max(0, Math.min(items.length - 1, i))];
  for (const li of items) li.tabIndex = -1;
  next.tabIndex = 0;
  next.focus();
}

grid.addEventListener("click", (e) => {
  const li = e.target.closest("li[data-index]");
  if (li) toggle(Number(li.dataset.index));
});
grid.addEventListener("keydown", (e) => {
  const li = e.target.closest("li[data-index]");
  if (!li) return;
  const i = Number(li.dataset.index);
  const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: 4, ArrowUp: -4 }[e.key];
  if (step) {
    e.preventDefault();
    focusAt(i + step);
  } else if (e.key === " ") {
    e.preventDefault();
    toggle(i);
  }
});
document.addEventListener("keydown", (e) => {
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "a") {
    e.preventDefault();
    state.images.forEach((_, i) => state.selected.add(i));
    update();
  } else if (e.key === "Enter" && !(e.target instanceof HTMLButtonElement)) {
    e.preventDefault();
    save();
  }
});
$("all").addEventListener("click", () => {
  state.images.forEach((_, i) => state.selected.add(i));
  update();
});
$("none").addEventListener("click", () => {
  state.selected.clear();
  update();
});
$("save").addEventListener("click", save);

function showConnected(connected) {
  $("status").dataset.state = connected ? "on" : "off";
  $("status").textContent = connected ? "已连接 Lumenarch" : "未连接：请先启动 Lumenarch";
}

async function start() {
  chrome.runtime.sendMessage({ kind: "status" }).then((s) => showConnected(!!s?.connected));
  // The link as it changes while the picker is open.
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area === "session" && "connected" in changes) showConnected(!!changes.connected.newValue);
  });
  let tab;
  try {
    tab = await targetTab();
  } catch {
    tab = undefined;
  }
  if (!tab?.id || !/^https?:|^file:/.test(tab.url ?? "")) {
    say("这个页面不允许读取图片", "bad");
    render();
    return;
  }
  state.tabId = tab.id;
  try {
    // The ranking of srcset entries the program's own panel uses.
    await chrome.scripting.executeScript({ target: { tabId: tab.id }, files: ["candidate_finder.js"] }).catch(() => {});
    const [res] = await chrome.scripting.executeScript({ target: { tabId: tab.id }, func: collectImages });
    state.pageUrl = res.result.pageUrl;
    state.images = res.result.images;
  } catch (e) {
    say(`无法读取本页图片：${e?.message ?? e}`, "bad");
  }
  state.images.forEach((_, i) => state.selected.add(i));
  render();
  focusAt(0);
}

start();
