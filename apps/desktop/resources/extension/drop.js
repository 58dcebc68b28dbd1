// The drop target: while an image of the page is dragged, a box appears in
// the page's lower right corner; dropping the image there saves it.
(() => {
  if (window.__lumenarchDrop) return;
  window.__lumenarchDrop = true;

  const IDLE = "拖到这里，存入 Lumenarch";
  let dragged = null;  // the image URL of the drag that started in this page
  let box = null;
  let hideTimer = 0;

  function imageOf(target) {
    if (!(target instanceof Element)) return null;
    const img = target instanceof HTMLImageElement ? target : target.closest("img") ?? target.querySelector?.("img");
    return img ? img.currentSrc || img.src : null;
  }

  function ensureBox() {
    if (box) return box;
    box = document.createElement("div");
    box.id = "lumenarch-drop-target";
    box.setAttribute("role", "region");
    box.setAttribute("aria-label", IDLE);
    Object.assign(box.style, {
      position: "fixed", right: "24px", bottom: "24px", zIndex: "2147483647",
      width: "220px", minHeight: "96px", padding: "16px", boxSizing: "border-box",
      display: "none", alignItems: "center", justifyContent: "center", textAlign: "center",
      font: "14px/1.4 system-ui, 'Noto Sans CJK SC', sans-serif", color: "#1f2430",
      background: "rgba(255,255,255,0.96)", border: "2px dashed #4c6ef5", borderRadius: "12px",
      boxShadow: "0 8px 24px rgba(0,0,0,0.18)", transition: "background 80ms",
    });
    box.addEventListener("dragenter", (e) => { e.preventDefault(); highlight(true); });
    box.addEventListener("dragover", (e) => { e.preventDefault(); e.dataTransfer && (e.dataTransfer.dropEffect = "copy"); });
    box.addEventListener("dragleave", () => highlight(false));
    box.addEventListener("drop", onDrop);
    document.documentElement.appendChild(box);
    return box;
  }

  function highlight(on) {
    if (box) box.style.background = on ? "rgba(219,228,255,0.98)" : "rgba(255,255,255,0.96)";
  }

  function show(text, tone) {
    const b = ensureBox();
    clearTimeout(hideTimer);
    b.textContent = text;
    b.dataset.state = tone;
    b.style.borderColor = tone === "error" ? "#e03131" : tone === "done" ? "#2f9e44" : "#4c6ef5";
    b.style.display = "flex";
  }

  function hideSoon(ms) {
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => { if (box) box.style.display = "none"; }, ms);
  }

  function droppedUrl(e) {
    if (dragged) return dragged;
    const dt = e.dataTransfer;
    if (!dt) return null;
    const list = (dt.getData("text/uri-list") || "").split(/\r?\n/).find((l) => l && !l.startsWith("#"));
    return list || dt.getData("text/plain") || null;
  }

  async function onDrop(e) {
    e.preventDefault();
    e.stopPropagation();
    highlight(false);
    // Only the user's own drop saves: a page could fake the events.
    if (!e.isTrusted) return;
    const url = droppedUrl(e);
    dragged = null;
    if (!url) {
      show("这里只收图片", "error");
      hideSoon(2500);
      return;
    }
    show("正在保存…", "busy");
    let reply;
    try {
      reply = await chrome.runtime.sendMessage({ kind: "save_one", url, pageUrl: location.href });
    } catch (err) {
      reply = { ok: false, error: String(err?.message ?? err) };
    }
    if (reply?.ok) show(reply.name ? `已保存：${reply.name}` : "已保存", "done");
    else show(`未保存：${reply?.error ?? "未知错误"}`, "error");
    hideSoon(reply?.ok ? 2500 : 6000);
  }

  document.addEventListener("dragstart", (e) => {
    if (!e.isTrusted) return;
    const url = imageOf(e.target);
    if (!url) return;
    dragged = url;
    show(IDLE, "idle");
  }, true);
  // An image dragged in from another page or frame.
  document.addEventListener("dragenter", (e) => {
    if (dragged || !e.dataTransfer?.types?.includes("text/uri-list")) return;
    show(IDLE, "idle");
  }, true);
  document.addEventListener("dragend", () => {
    dragged = null;
    if (box?.dataset.state === "idle") hideSoon(0);
  }, true);
})();
