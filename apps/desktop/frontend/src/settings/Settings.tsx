// The settings screen: a list of areas beside the page of the one that is open.
// Its address is "#/settings/<page>".
import { useEffect, useState } from "react";
import { m } from "../messages";
import { SETTINGS_PAGES } from "./pages";
import "./settings.css";

function pageFromHash(hash: string): string | undefined {
  const rest = hash.startsWith("#/settings/") ? hash.slice("#/settings/".length) : "";
  const id = rest.split(/[/?]/)[0];
  return SETTINGS_PAGES.find((p) => p.id === id)?.id ?? SETTINGS_PAGES[0]?.id;
}

export function Settings() {
  const [id, setId] = useState(() => pageFromHash(location.hash));
  useEffect(() => {
    const follow = () => setId(pageFromHash(location.hash));
    window.addEventListener("popstate", follow);
    return () => window.removeEventListener("popstate", follow);
  }, []);
  const open = (next: string) => {
    history.pushState(null, "", `#/settings/${next}`);
    setId(next);
  };
  const page = SETTINGS_PAGES.find((p) => p.id === id);
  const Page = page?.component;
  return (
    <div className="settings">
      <nav className="settings-list" aria-label={m.settings.title}>
        <h1>{m.settings.title}</h1>
        {SETTINGS_PAGES.map((p) => (
          <button key={p.id} data-page={p.id} className={"settings-item" + (p.id === id ? " active" : "")} onClick={() => open(p.id)}>
            {p.label}
          </button>
        ))}
      </nav>
      <section className="settings-page">{Page ? <Page key={page.id} /> : <p className="empty">{m.settings.none}</p>}</section>
    </div>
  );
}
