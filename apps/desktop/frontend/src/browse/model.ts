// What the source browser screen shows between events: the address bar,
// whether the view is open, the page's title and loading state, the drop
// target under the pointer and the captures under way.

export interface BrowseState {
  address: string;
  // The user is typing: the page's own address does not overwrite theirs.
  editing: boolean;
  opened: boolean;
  title: string;
  loading: boolean;
  // The page last loaded: a notice goes once another page has loaded.
  shown: string;
  target: string | null;
  busy: number;
}

export type BrowseAction =
  | { type: "typed"; text: string }
  | { type: "editing"; on: boolean }
  | { type: "opened" }
  | { type: "status"; url: string; loading: boolean }
  | { type: "title"; title: string }
  | { type: "over"; target: string }
  | { type: "left"; target: string }
  | { type: "dropped" }
  | { type: "capture"; delta: 1 | -1 };

export function initialBrowse(address: string): BrowseState {
  return { address, editing: false, opened: false, title: "", loading: false, shown: "", target: null, busy: 0 };
}

export function browseReducer(s: BrowseState, a: BrowseAction): BrowseState {
  switch (a.type) {
    case "typed":
      return { ...s, address: a.text };
    case "editing":
      return s.editing === a.on ? s : { ...s, editing: a.on };
    case "opened":
      return { ...s, opened: true };
    case "status":
      return {
        ...s,
        loading: a.loading,
        address: s.editing ? s.address : a.url,
        shown: a.loading ? s.shown : a.url,
      };
    case "title":
      return { ...s, title: a.title };
    case "over":
      return { ...s, target: a.target };
    case "left":
      return s.target === a.target ? { ...s, target: null } : s;
    case "dropped":
      return { ...s, target: null };
    case "capture":
      return { ...s, busy: s.busy + a.delta };
  }
}

// What the user typed, as an address: a bare host gets https.
export function addressOf(text: string): string {
  const t = text.trim();
  if (t === "" || /^[a-z][a-z0-9+.-]*:/iu.test(t)) return t;
  return "https://" + t;
}
