// The source browser: web pages shown in a view of the back end laid over
// the rectangle this screen keeps free, an address bar and history buttons
// around it, and drop targets beside it that import a dragged image into
// the library or a project.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef } from "react";
import { errorText } from "../bridge";
import { m } from "../messages";
import { useNotice } from "../ui/notice";
import { captureSourceImage, lastAddress, sourceBrowser, useDropProjects, useSourceEvents, type Bounds } from "./data";
import { mayCarrySourceImage, sourceImageOf } from "./drop";
import { addressOf, browseReducer, initialBrowse } from "./model";
import "./browse.css";

// The view takes no less than this.
const MIN_WIDTH = 240;
const MIN_HEIGHT = 180;

// The rectangle of `el` in the window's content area, in logical points.
export function boundsOf(el: Element): Bounds {
  const r = el.getBoundingClientRect();
  return {
    x: Math.max(0, Math.round(r.left)),
    y: Math.max(0, Math.round(r.top)),
    width: Math.max(MIN_WIDTH, Math.round(r.width)),
    height: Math.max(MIN_HEIGHT, Math.round(r.height)),
  };
}

type Notice = { kind: "error" | "done"; text: string } | null;

export function Browse() {
  const area = useRef<HTMLDivElement>(null);
  const addressInput = useRef<HTMLInputElement>(null);
  const [state, dispatch] = useReducer(browseReducer, undefined, () => initialBrowse(lastAddress.get() ?? ""));
  const { address, opened, title, loading, shown, target, busy } = state;
  const [notice, setNotice] = useNotice<NonNullable<Notice>>(shown);
  const projects = useDropProjects();
  // Whether the view exists, known at once rather than at the next render.
  const openedRef = useRef(false);

  const fail = useCallback((e: unknown) => setNotice({ kind: "error", text: errorText(e) }), []);

  const open = useCallback(
    async (text: string) => {
      const url = addressOf(text);
      if (!url || !area.current) return;
      setNotice(null);
      try {
        if (openedRef.current) {
          await sourceBrowser.navigate(url);
        } else {
          await sourceBrowser.open(url, boundsOf(area.current));
          openedRef.current = true;
          dispatch({ type: "opened" });
        }
        lastAddress.set(url);
      } catch (e) {
        fail(e);
      }
    },
    [fail],
  );

  useSourceEvents({
    status: (s) => {
      dispatch({ type: "status", url: s.url, loading: s.loading });
      if (!s.loading) lastAddress.set(s.url);
    },
    title: (t) => dispatch({ type: "title", title: t }),
    // A link meant for a new window opens here: the view has no others.
    newWindow: (url) => void sourceBrowser.navigate(url).catch(fail),
  });

  // A page seen before reopens where it was; leaving the screen hides it.
  useEffect(() => {
    const last = lastAddress.get();
    if (last) void open(last);
    return () => {
      if (openedRef.current) sourceBrowser.hide().catch(() => {});
    };
  }, [open]);

  // The view follows its rectangle.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el || !opened) return;
    let last = "";
    const place = () => {
      const b = boundsOf(el);
      const key = JSON.stringify(b);
      if (key === last) return;
      last = key;
      sourceBrowser.resize(b).catch(fail);
    };
    place();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(place);
    observer?.observe(el);
    window.addEventListener("resize", place);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", place);
    };
  }, [opened, fail]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.ctrlKey && e.key === "l") || e.key === "F6") {
        e.preventDefault();
        addressInput.current?.focus();
        addressInput.current?.select();
      } else if (opened && (e.key === "F5" || (e.ctrlKey && e.key === "r"))) {
        e.preventDefault();
        sourceBrowser.reload().catch(fail);
      } else if (opened && e.altKey && (e.key === "ArrowLeft" || e.key === "ArrowRight")) {
        e.preventDefault();
        (e.key === "ArrowLeft" ? sourceBrowser.back() : sourceBrowser.forward()).catch(fail);
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [opened, fail]);

  const drop = async (e: React.DragEvent, projectId?: string) => {
    dispatch({ type: "dropped" });
    const image = sourceImageOf(e.dataTransfer);
    if (!image) return;
    e.preventDefault();
    dispatch({ type: "capture", delta: 1 });
    try {
      const asset = await captureSourceImage(image, projectId);
      const where = projectId ? projects.data?.find((p) => p.id === projectId)?.name ?? "" : m.browse.library;
      setNotice({ kind: "done", text: m.browse.imported(asset.name, where) });
    } catch (err) {
      fail(err);
    } finally {
      dispatch({ type: "capture", delta: -1 });
    }
  };

  const dropTarget = (id: string, projectId?: string) => ({
    "data-drop": id,
    className: "browse-target" + (target === id ? " over" : ""),
    onDragOver: (e: React.DragEvent) => {
      if (!mayCarrySourceImage(e.dataTransfer)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "copy";
      dispatch({ type: "over", target: id });
    },
    onDragLeave: () => dispatch({ type: "left", target: id }),
    onDrop: (e: React.DragEvent) => void drop(e, projectId),
  });

  return (
    <div className="browse">
      <header className="browse-bar">
        <button type="button" title={m.browse.back} aria-label={m.browse.back} disabled={!opened}
          onClick={() => sourceBrowser.back().catch(fail)}>←</button>
        <button type="button" title={m.browse.forward} aria-label={m.browse.forward} disabled={!opened}
          onClick={() => sourceBrowser.forward().catch(fail)}>→</button>
        {loading ? (
          <button type="button" title={m.browse.stop} aria-label={m.browse.stop} data-action="stop" disabled={!opened}
            onClick={() => sourceBrowser.stop().catch(fail)}>✕</button>
        ) : (
          <button type="button" title={m.browse.reload} aria-label={m.browse.reload} data-action="reload" disabled={!opened}
            onClick={() => sourceBrowser.reload().catch(fail)}>↻</button>
        )}
        <form
          className="browse-address"
          onSubmit={(e) => {
            e.preventDefault();
            dispatch({ type: "editing", on: false });
            void open(address);
          }}
        >
          <input
            ref={addressInput}
            type="text"
            inputMode="url"
            spellCheck={false}
            aria-label={m.browse.address}
            placeholder={m.browse.addressHint}
            value={address}
            onFocus={() => dispatch({ type: "editing", on: true })}
            onBlur={() => dispatch({ type: "editing", on: false })}
            onChange={(e) => dispatch({ type: "typed", text: e.target.value })}
            onKeyDown={(e) => {
              // Enter goes to the address itself, whatever the engine does
              // with a form's implicit submission; an input method's Enter
              // only ends its composition.
              if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
              e.preventDefault();
              dispatch({ type: "editing", on: false });
              void open(address);
            }}
          />
          <button type="submit" className="primary">{m.browse.go}</button>
        </form>
      </header>
      <div className="browse-status" data-loading={loading || undefined}>
        <span className="browse-title" data-title>{opened ? title || m.browse.untitled : ""}</span>
        {loading && <span className="browse-loading" data-state="loading">{m.browse.loading}</span>}
        {busy > 0 && <span className="browse-loading" data-state="capturing">{m.browse.capturing}</span>}
        {notice && (
          <span className={"browse-notice " + notice.kind} role={notice.kind === "error" ? "alert" : "status"} data-notice={notice.kind}>
            {notice.text}
          </span>
        )}
        {loading && <span className="browse-progress" aria-hidden />}
      </div>
      <div className="browse-body">
        <div ref={area} className="browse-view" data-browse-view>
          {!opened && (
            <div className="browse-empty">
              <p className="browse-empty-title">{m.browse.emptyTitle}</p>
              <p>{m.browse.emptyHint}</p>
            </div>
          )}
        </div>
        <aside className="browse-targets" aria-label={m.browse.dropHere}>
          <p className="browse-targets-title">{m.browse.dropHere}</p>
          <div {...dropTarget("library")}>
            <span className="glyph" aria-hidden>▦</span>
            {m.browse.library}
          </div>
          {(projects.data ?? []).length > 0 && <p className="browse-targets-title">{m.browse.projects}</p>}
          {(projects.data ?? []).map((p) => (
            <div key={p.id} {...dropTarget("project:" + p.id, p.id)}>
              <span className="glyph" aria-hidden>◇</span>
              {p.name}
            </div>
          ))}
        </aside>
      </div>
    </div>
  );
}
