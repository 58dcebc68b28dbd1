import type { ReactNode } from "react";
import { m } from "../../messages";

// The page's body once the settings are read; loading and failure otherwise.
export function PageState(props: { loading: boolean; error?: string; children: ReactNode }) {
  if (props.error) return <p className="pref-error" role="alert">{m.prefs.loadFailed + props.error}</p>;
  if (props.loading) return <p className="pref-hint" data-page-loading>{m.prefs.loading}</p>;
  return <>{props.children}</>;
}
