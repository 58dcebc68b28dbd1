// A pin window's page: one image kept above the other windows, zoomed with
// the wheel, moved by dragging, copied, saved or closed from its bar, its
// menu or the keys.
import { invoke, invokeBytes, invokeShell } from "../bridge";
import { m } from "../messages";
import { clampZoom, pinWindowSize, stepZoom } from "./pinZoom";

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, parent: HTMLElement): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  e.className = cls;
  parent.appendChild(e);
  return e;
}

function dataUrl(blob: Blob): Promise<string> {
  return new Promise((done, fail) => {
    const r = new FileReader();
    r.onload = () => done(String(r.result));
    r.onerror = () => fail(r.error);
    r.readAsDataURL(blob);
  });
}

export function startPin(root: HTMLElement): void {
  document.documentElement.dataset.capture = "pin";
  const stage = el("div", "pin-stage", root);
  const img = el("img", "pin-image", stage);
  img.draggable = false;
  img.alt = "";
  const bar = el("div", "pin-bar", root);
  const zoomLabel = el("button", "pin-zoom", bar);
  zoomLabel.title = m.capture.zoomReset;
  zoomLabel.dataset.action = "reset";
  const error = el("span", "pin-error", bar);
  const tools = el("span", "pin-tools", bar);
  const tool = (action: string, text: string, title: string) => {
    const b = el("button", "tool", tools);
    b.dataset.action = action;
    b.textContent = text;
    b.title = title;
  };
  tool("copy", m.capture.copy, m.capture.copyHint);
  tool("save", m.capture.save, m.capture.saveHint);
  tool("close", m.capture.close, m.capture.closeHint);
  const menu = el("div", "pin-menu", root);
  menu.hidden = true;
  menu.setAttribute("role", "menu");
  for (const [action, text] of [
    ["copy", m.capture.copy],
    ["save", m.capture.save],
    ["reset", m.capture.zoomReset],
    ["close", m.capture.close],
  ] as const) {
    const b = el("button", "pin-menu-item", menu);
    b.dataset.action = action;
    b.setAttribute("role", "menuitem");
    b.textContent = text;
  }

  let session: string | null = null;
  let data = "";
  let natural = { w: 0, h: 0 };
  let zoom = 1;
  let first = 1;
  let busy = false;

  const showError = (text: string | null) => {
    error.textContent = text ?? "";
    error.title = text ?? "";
  };

  async function applyZoom(next: number) {
    zoom = clampZoom(next, natural);
    zoomLabel.textContent = m.capture.zoom(Math.round(zoom * 100));
    const size = pinWindowSize(natural, zoom);
    try {
      await invokeShell("window.set_size", size);
    } catch (reason) {
      showError(reason instanceof Error ? reason.message : String(reason));
    }
  }

  async function act(action: string) {
    menu.hidden = true;
    if (action === "close") {
      await invokeShell("window.close").catch(() => undefined);
      return;
    }
    if (action === "reset") {
      await applyZoom(first);
      return;
    }
    if (!session || busy) return;
    busy = true;
    root.classList.add("busy");
    showError(null);
    try {
      await invoke("screenshot_output", { data, action, session });
    } catch (reason) {
      showError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      busy = false;
      root.classList.remove("busy");
    }
  }

  root.addEventListener("click", (e) => {
    const target = e.target as HTMLElement;
    const action = target.closest("button")?.dataset.action;
    if (action) void act(action);
    else if (!target.closest(".pin-menu")) menu.hidden = true;
  });

  root.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    menu.hidden = false;
    const x = Math.min(e.clientX, window.innerWidth - menu.offsetWidth);
    const y = Math.min(e.clientY, window.innerHeight - menu.offsetHeight);
    Object.assign(menu.style, { left: `${Math.max(0, x)}px`, top: `${Math.max(0, y)}px` });
  });

  // The window has no frame: the picture itself is the handle that moves it.
  stage.addEventListener("mousedown", (e) => {
    if (e.button !== 0) return;
    menu.hidden = true;
    void invokeShell("window.start_dragging").then(
      () => root.classList.add("moving"),
      () => undefined,
    );
  });
  // The window system holds the pointer while it moves the window.
  stage.addEventListener("mousemove", () => root.classList.remove("moving"));

  stage.addEventListener(
    "wheel",
    (e) => {
      e.preventDefault();
      if (natural.w > 0) void applyZoom(stepZoom(zoom, e.deltaY < 0 ? 1 : -1));
    },
    { passive: false },
  );

  window.addEventListener("keydown", (e) => {
    const ctrl = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (e.key === "Escape") {
      e.preventDefault();
      if (!menu.hidden) menu.hidden = true;
      else void act("close");
    } else if (ctrl && key === "c") {
      e.preventDefault();
      void act("copy");
    } else if (ctrl && key === "s") {
      e.preventDefault();
      void act("save");
    } else if (ctrl && key === "0") {
      e.preventDefault();
      void act("reset");
    } else if (e.key === "+" || e.key === "=") {
      e.preventDefault();
      void applyZoom(stepZoom(zoom, 1));
    } else if (e.key === "-") {
      e.preventDefault();
      void applyZoom(stepZoom(zoom, -1));
    }
  });

  void (async () => {
    const s = await invoke("screenshot_session");
    if (typeof s !== "string") return;
    const bytes = await invokeBytes("screenshot_image", { session: s });
    const blob = new Blob([bytes], { type: "image/png" });
    data = await dataUrl(blob);
    img.src = data;
    await img.decode();
    natural = { w: img.naturalWidth, h: img.naturalHeight };
    // The program sized the window for this zoom.
    first = clampZoom(Math.min(1, 600 / natural.w, 500 / natural.h), natural);
    zoom = first;
    zoomLabel.textContent = m.capture.zoom(Math.round(zoom * 100));
    session = s;
    root.dataset.session = s;
    await invoke("screenshot_show", { session: s });
    window.focus();
  })().catch((reason) => showError(reason instanceof Error ? reason.message : String(reason)));
}
