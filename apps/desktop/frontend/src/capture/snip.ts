// A snip window's page: the frozen image of its display, a region dragged
// over it, and the toolbar that copies, saves or pins the region.
import { BridgeError, invoke, invokeBytes, invokeShell, listen, windowLabel, EVENT } from "../bridge";
import { m } from "../messages";
import {
  adjust,
  handleAt,
  labelAt,
  magnifierAt,
  onScreen,
  regionOnScreen,
  scaleOf,
  span,
  toDevice,
  toView,
  toolbarAt,
  usable,
  type Handle,
  type Point,
  type Rect,
  type Size,
} from "./geometry";

const MAG_PIXELS = 15; // image pixels across the magnifier
const MAG_ZOOM = 8;
const HANDLE_REACH = 6; // CSS pixels around an edge that grab it

type Drag =
  | { kind: "new"; anchor: Point }
  | { kind: "adjust"; handle: Handle; from: Point; start: Rect };

const CURSORS: Record<Handle, string> = {
  nw: "nwse-resize", se: "nwse-resize", ne: "nesw-resize", sw: "nesw-resize",
  n: "ns-resize", s: "ns-resize", e: "ew-resize", w: "ew-resize", move: "move",
};

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls: string, parent: HTMLElement): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  e.className = cls;
  parent.appendChild(e);
  return e;
}

// A shown page draws the canvas in its next frame; a hidden one gets no
// frames, and the drawing is already in place for when it is mapped.
function drawn(): Promise<void> {
  if (document.hidden) return Promise.resolve();
  return new Promise((done) => requestAnimationFrame(() => done()));
}

export function startSnip(root: HTMLElement): void {
  document.documentElement.dataset.capture = "snip";
  let shot = el("img", "shot", root);
  shot.alt = "";
  shot.draggable = false;
  el("div", "veil", root);
  const region = el("div", "region", root);
  region.hidden = true;
  for (const h of ["nw", "n", "ne", "e", "se", "s", "sw", "w"]) el("span", "handle " + h, region).dataset.handle = h;
  const label = el("div", "size-label", root);
  label.hidden = true;
  const hint = el("div", "hint", root);
  hint.textContent = m.capture.hint;
  const mag = el("div", "magnifier", root);
  mag.hidden = true;
  const magCanvas = el("canvas", "", mag);
  magCanvas.width = MAG_PIXELS * MAG_ZOOM;
  magCanvas.height = MAG_PIXELS * MAG_ZOOM;
  const magInfo = el("div", "mag-info", mag);
  const bar = el("div", "toolbar", root);
  bar.hidden = true;
  bar.setAttribute("role", "toolbar");
  const error = el("div", "capture-error", root);
  error.hidden = true;

  const button = (action: string, text: string, title: string, glyph: string) => {
    const b = el("button", "tool", bar);
    b.dataset.action = action;
    b.title = title;
    b.innerHTML = `<span class="glyph" aria-hidden="true">${glyph}</span>`;
    el("span", "tool-label", b).textContent = text;
    return b;
  };
  button("cancel", m.capture.cancel, m.capture.cancelHint, "✕");
  button("pin", m.capture.pin, m.capture.pinHint, "⇱");
  button("save", m.capture.save, m.capture.saveHint, "⤓");
  button("copy", m.capture.copy, m.capture.copyHint, "✓").classList.add("primary");

  let session: string | null = null;
  let loading = 0; // the newest session's load; older loads give way
  let image: HTMLImageElement | null = null;
  let size: Size = { w: 0, h: 0 };
  let sel: Rect | null = null;
  let drag: Drag | null = null;
  let busy = false;
  let pointer: Point | null = null;

  const view = (): Size => ({ w: window.innerWidth, h: window.innerHeight });
  // Where the program placed this window: over its display.
  const origin = (): Point => ({ x: window.screenX, y: window.screenY });
  const scale = () => scaleOf(size, view());

  // Other snip windows of the same capture: a selection lives on one display.
  const peers = typeof BroadcastChannel === "function" ? new BroadcastChannel("lumenarch-snip") : null;
  const me = windowLabel();
  peers?.addEventListener("message", (e: MessageEvent) => {
    const msg = e.data as { session?: string; from?: string };
    if (msg.session === session && msg.from !== me && (sel || drag)) {
      sel = null;
      drag = null;
      render();
    }
  });

  function showError(text: string | null) {
    error.hidden = !text;
    error.textContent = text ?? "";
  }

  function render() {
    const sc = scale();
    const v = view();
    root.classList.toggle("has-region", usable(sel));
    hint.hidden = !!sel || !!drag || !image;
    if (!usable(sel)) {
      region.hidden = true;
      label.hidden = true;
      bar.hidden = true;
    } else {
      const r = toView(sel, sc);
      region.hidden = false;
      Object.assign(region.style, { left: `${r.x}px`, top: `${r.y}px`, width: `${r.w}px`, height: `${r.h}px` });
      label.hidden = false;
      label.textContent = m.capture.size(sel.w, sel.h);
      const lp = labelAt(r, { w: label.offsetWidth, h: label.offsetHeight }, v);
      Object.assign(label.style, { left: `${lp.x}px`, top: `${lp.y}px` });
      bar.hidden = !!drag;
      if (!drag) {
        const bp = toolbarAt(r, { w: bar.offsetWidth, h: bar.offsetHeight }, v);
        Object.assign(bar.style, { left: `${bp.x}px`, top: `${bp.y}px` });
      }
      for (const b of bar.querySelectorAll("button")) b.disabled = busy;
    }
    renderMagnifier();
  }

  function renderMagnifier() {
    const framing = !usable(sel) || drag?.kind === "new" || (drag?.kind === "adjust" && drag.handle !== "move");
    mag.hidden = !(image && pointer && !busy && framing);
    if (mag.hidden || !image || !pointer) return;
    const sc = scale();
    const at = toDevice(pointer, sc, size);
    const px = Math.min(size.w - 1, at.x);
    const py = Math.min(size.h - 1, at.y);
    const ctx = magCanvas.getContext("2d");
    if (ctx) {
      ctx.imageSmoothingEnabled = false;
      ctx.fillStyle = "#000";
      ctx.fillRect(0, 0, magCanvas.width, magCanvas.height);
      const half = Math.floor(MAG_PIXELS / 2);
      ctx.drawImage(image, px - half, py - half, MAG_PIXELS, MAG_PIXELS, 0, 0, magCanvas.width, magCanvas.height);
      ctx.strokeStyle = "rgba(58, 111, 247, 0.9)";
      ctx.lineWidth = 1;
      ctx.strokeRect(half * MAG_ZOOM + 0.5, half * MAG_ZOOM + 0.5, MAG_ZOOM - 1, MAG_ZOOM - 1);
    }
    const shown = onScreen({ x: px, y: py }, origin(), sc);
    magInfo.textContent = m.capture.pixel(shown.x, shown.y) + (usable(sel) ? "  " + m.capture.size(sel.w, sel.h) : "");
    const p = magnifierAt(pointer, { w: mag.offsetWidth, h: mag.offsetHeight }, view());
    Object.assign(mag.style, { left: `${p.x}px`, top: `${p.y}px` });
  }

  function reset() {
    sel = null;
    drag = null;
    busy = false;
    showError(null);
    root.style.cursor = "crosshair";
  }

  async function load(next: string | null) {
    const mine = ++loading;
    if (next === null) {
      // The capture ended: the window is hidden; drop the old picture so a
      // later capture never shows it.
      session = null;
      reset();
      image = null;
      shot.removeAttribute("src");
      delete shot.dataset.session;
      render();
      return;
    }
    if (next === session && image) return;
    try {
      const bytes = await invokeBytes("screenshot_image", { session: next });
      // An image element shows the decoded picture as it is, without a
      // second copy of its pixels into a canvas.
      const pic = document.createElement("img");
      pic.className = "shot";
      pic.alt = "";
      pic.draggable = false;
      const url = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
      pic.src = url;
      try {
        await pic.decode();
      } finally {
        URL.revokeObjectURL(url);
      }
      if (mine !== loading) return;
      image = pic;
      session = next;
      size = { w: pic.naturalWidth, h: pic.naturalHeight };
      reset();
      pic.dataset.session = next;
      shot.replaceWith(pic);
      shot = pic;
      render();
      await drawn();
      if (mine !== loading) return;
      await invoke("screenshot_show", { session: next });
      window.focus();
    } catch (reason) {
      // A capture that ended while loading has nothing to show.
      if (reason instanceof BridgeError && mine === loading) console.warn(reason.message);
    }
  }

  function local(e: PointerEvent | MouseEvent): Point {
    return { x: e.clientX, y: e.clientY };
  }

  root.addEventListener("pointerdown", (e) => {
    if (!image || busy || e.button !== 0) return;
    if ((e.target as HTMLElement).closest(".toolbar")) return;
    e.preventDefault();
    showError(null);
    const sc = scale();
    const p = toDevice(local(e), sc, size);
    const handle = usable(sel) ? handleAt(sel, p, HANDLE_REACH * Math.max(sc.x, sc.y)) : null;
    if (handle && sel) drag = { kind: "adjust", handle, from: p, start: sel };
    else {
      drag = { kind: "new", anchor: p };
      sel = null;
    }
    peers?.postMessage({ session, from: me });
    // The keys act on the display where the region is being drawn.
    void invokeShell("window.set_focus").catch(() => undefined);
    root.setPointerCapture(e.pointerId);
    pointer = local(e);
    render();
  });

  root.addEventListener("pointermove", (e) => {
    if (!image) return;
    pointer = local(e);
    const sc = scale();
    const p = toDevice(pointer, sc, size);
    if (drag?.kind === "new") sel = span(drag.anchor, p);
    else if (drag?.kind === "adjust") sel = adjust(drag.start, drag.handle, { x: p.x - drag.from.x, y: p.y - drag.from.y }, size);
    else if (usable(sel) && !busy) {
      const h = (e.target as HTMLElement).closest(".toolbar") ? null : handleAt(sel, p, HANDLE_REACH * Math.max(sc.x, sc.y));
      root.style.cursor = h ? CURSORS[h] : "crosshair";
    }
    render();
  });

  const finish = (e: PointerEvent) => {
    if (!drag) return;
    if (root.hasPointerCapture(e.pointerId)) root.releasePointerCapture(e.pointerId);
    drag = null;
    if (!usable(sel)) sel = null;
    render();
  };
  root.addEventListener("pointerup", finish);
  root.addEventListener("pointercancel", finish);
  root.addEventListener("pointerleave", () => {
    if (!drag) {
      pointer = null;
      render();
    }
  });

  root.addEventListener("contextmenu", (e) => {
    e.preventDefault();
    void cancel();
  });

  bar.addEventListener("click", (e) => {
    const action = (e.target as HTMLElement).closest("button")?.dataset.action;
    if (action === "cancel") void cancel();
    else if (action) void output(action);
  });

  window.addEventListener("keydown", (e) => {
    if (!session) return;
    const ctrl = e.ctrlKey || e.metaKey;
    if (e.key === "Escape") {
      e.preventDefault();
      void cancel();
    } else if (e.key === "Enter" || (ctrl && e.key.toLowerCase() === "c")) {
      e.preventDefault();
      void output("copy");
    } else if (ctrl && e.key.toLowerCase() === "s") {
      e.preventDefault();
      void output("save");
    } else if (e.key.startsWith("Arrow") && usable(sel) && !drag) {
      // Nudge the region a pixel at a time, ten with Shift.
      e.preventDefault();
      const step = e.shiftKey ? 10 : 1;
      const d = { x: 0, y: 0 };
      if (e.key === "ArrowLeft") d.x = -step;
      if (e.key === "ArrowRight") d.x = step;
      if (e.key === "ArrowUp") d.y = -step;
      if (e.key === "ArrowDown") d.y = step;
      sel = adjust(sel, "move", d, size);
      render();
    }
  });

  async function cancel() {
    if (!session) return;
    try {
      await invoke("screenshot_cancel", { session });
    } catch (reason) {
      showError(reason instanceof Error ? reason.message : String(reason));
    }
  }

  // The region's own pixels, as the PNG data URL the program takes.
  function cropped(r: Rect): string {
    const c = document.createElement("canvas");
    c.width = r.w;
    c.height = r.h;
    c.getContext("2d")!.drawImage(image!, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    return c.toDataURL("image/png");
  }

  async function output(action: string) {
    if (!session || !image || !usable(sel) || busy || drag) return;
    busy = true;
    render();
    root.classList.add("busy");
    try {
      const at = regionOnScreen(sel, origin(), scale());
      await invoke("screenshot_output", { data: cropped(sel), action, session, regionX: at.x, regionY: at.y });
      // Delivered: the program ends the capture; a cancelled save keeps it.
    } catch (reason) {
      showError(reason instanceof Error ? reason.message : String(reason));
    } finally {
      busy = false;
      root.classList.remove("busy");
      render();
    }
  }

  window.addEventListener("resize", () => render());
  listen(EVENT.screenshotSession, (s) => void load(typeof s === "string" ? s : null));
  // A capture that began before this page listened.
  void invoke("screenshot_session").then((s) => {
    if (typeof s === "string" && loading === 0) void load(s);
  }, () => undefined);
}
