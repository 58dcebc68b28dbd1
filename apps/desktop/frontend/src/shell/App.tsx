// The main window: a rail of screens beside the screen that is open.
import { Suspense, useEffect, useState } from "react";
import { useEventTable } from "../bridge/events";
import { useSessionRestore } from "../ui/cloud";
import { useAppearance } from "../settings/appearance";
import { FirstStartGate } from "../settings/FirstStart";
import { CaptureActions } from "../capture/CaptureActions";
import { m } from "../messages";
import { remember, startAddress, useRememberAddress } from "./addresses";
import { SCREENS, screenFor } from "./screens";

export function App() {
  useAppearance();
  useEventTable();
  useSessionRestore();
  const [hash, setHash] = useState(() => {
    const start = startAddress(location.hash);
    if (start !== location.hash) history.replaceState(null, "", start);
    return start;
  });
  useEffect(() => {
    const follow = () => setHash(location.hash);
    window.addEventListener("popstate", follow);
    window.addEventListener("hashchange", follow);
    // An address changed between the first render and now was not heard.
    follow();
    return () => {
      window.removeEventListener("popstate", follow);
      window.removeEventListener("hashchange", follow);
    };
  }, []);
  const screen = screenFor(hash);
  useRememberAddress(screen, hash);

  const open = (id: string) => {
    const target = SCREENS.find((s) => s.id === id)!;
    if (target.id === screen.id) return;
    // The screen may have changed its address itself, unseen by `hash`.
    const all = remember(screen, location.hash);
    const next = all[target.id]?.startsWith(target.prefix) ? all[target.id] : target.prefix;
    history.pushState(null, "", next);
    setHash(next);
  };

  // Ctrl+1…9 switch screens, as in other desktop tools.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.altKey || e.shiftKey || e.metaKey) return;
      const n = Number(e.key);
      if (!Number.isInteger(n) || n < 1 || n > SCREENS.length) return;
      e.preventDefault();
      open(SCREENS[n - 1].id);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  });

  const Current = screen.component;
  return (
    <div className="app">
      <nav className="rail" aria-label="screens">
        {SCREENS.map((s) => (
          <button
            key={s.id}
            className={"rail-item" + (s.id === screen.id ? " active" : "")}
            aria-current={s.id === screen.id ? "page" : undefined}
            data-screen={s.id}
            title={s.label}
            onClick={() => open(s.id)}
          >
            <span className="glyph" aria-hidden>{s.glyph}</span>
            <span className="rail-label">{s.label}</span>
          </button>
        ))}
        <CaptureActions page={screen.id} />
      </nav>
      <div className="screen">
        <Suspense fallback={<div className="screen-loading">{m.grid.loading}</div>}>
          <Current key={screen.id} />
        </Suspense>
      </div>
      <FirstStartGate />
    </div>
  );
}
