// The end-to-end tests' page helpers. Built into one script of their own
// (vite.page.config.ts) that the harness puts before every script it runs
// in a page; the release page never loads it. Every export becomes a name
// the test's script can use as it is. Nothing here touches the page until
// it is called: the same text serves pages, extension tabs and service
// workers.

// Polls `f`, which may answer a promise, until it answers something truthy.
// The bound is far above what a step takes on a loaded machine; the error
// says what was awaited and what the page showed.
export const until = async <T>(what: string, f: () => T | Promise<T>, ms = 120_000): Promise<NonNullable<T>> => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await f();
    if (v) return v as NonNullable<T>;
    if (Date.now() > end)
      throw new Error(
        "timed out waiting for " + what + (typeof document === "undefined" ? "" : "; page: " + document.body?.innerText),
      );
    await new Promise((r) => setTimeout(r, 25));
  }
};

export const $ = (selector: string, root: ParentNode = document): HTMLElement | null =>
  root.querySelector<HTMLElement>(selector);
export const $$ = (selector: string, root: ParentNode = document): HTMLElement[] => [
  ...root.querySelectorAll<HTMLElement>(selector),
];

type Field = HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement;

// Sets a field as typing does, so React sees it; on a <select> as a choice
// does. Where the typing itself matters, the test types with real keys.
export const type = (el: Field, value: string) => {
  const proto =
    el instanceof HTMLTextAreaElement
      ? HTMLTextAreaElement.prototype
      : el instanceof HTMLSelectElement
        ? HTMLSelectElement.prototype
        : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(el, value);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
};
export const setValue = type;
export const choose = type;

export const press = (el: EventTarget, key: string) =>
  el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
export const press_down = (el: EventTarget) =>
  el.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));

// Drag data as a drop from another screen carries it: `data` maps types to texts.
export const drop = (el: EventTarget, data: Record<string, string>) => {
  const dt = {
    types: Object.keys(data),
    getData: (t: string) => data[t] ?? "",
    setData() {},
    files: [],
    dropEffect: "",
    effectAllowed: "all",
  };
  for (const kind of ["dragenter", "dragover", "drop"]) {
    const e = new Event(kind, { bubbles: true, cancelable: true });
    Object.defineProperty(e, "dataTransfer", { value: dt });
    el.dispatchEvent(e);
  }
};

// Two frames: what the last change drew is on the screen.
export const frames = () =>
  new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
export const settle = frames;

export const button = (text: string, root: ParentNode = document) =>
  [...root.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text);

// The middle of an element in the page's coordinates, which are the main
// window's: where a real pointer goes to reach it.
export const centre = (el: Element) => {
  const r = el.getBoundingClientRect();
  return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
};

// Where a real click on the first element `selector` finds lands, once the
// element is there, in view and drawn; whole pixels, as the pointer takes them.
export const spot = async (selector: string) => {
  const el = await until(selector, () => $(selector));
  el.scrollIntoView({ block: "center", inline: "nearest" });
  await frames();
  const p = centre(el);
  return { x: Math.round(p.x), y: Math.round(p.y) };
};

// The entry of the open menu that reads `text`, once it is there.
export const menuEntry = (text: string) =>
  until("the menu entry " + text, () =>
    $$("[role=menu] [role=menuitem]").find((e) => e.textContent?.trim() === text),
  );

// The library's tiles in the order shown.
export const tiles = () => $$(".tile[data-id]").map((t) => t.dataset.id);

// A screen of the rail, opened from its item, once the rail shows it open.
export const screen = async (id: string) => {
  (await until("the rail", () => $(`.rail-item[data-screen=${id}]`))).click();
  await until("the screen " + id, () => $(`.rail-item.active[data-screen=${id}]`));
};

// Screens and projects are opened as a user opens them: the rail, then the
// project's card. The screen reopens where it was left, which may be a
// project's canvas (once the page's storage reached the disk before a restart).
export const projectsScreen = async () => {
  await until("the rail", () => $(".rail-item[data-screen=projects]"));
  return until("the projects screen", () => {
    const grid = $(".projects-screen .project-grid");
    if (grid) return grid;
    if (!$(".rail-item[data-screen=projects].active")) $(".rail-item[data-screen=projects]")?.click();
    else $(".project-head .link")?.click();
    return null;
  });
};
export const openProject = async (id: string) => {
  await projectsScreen();
  (await until("the card", () => $(`.project-card[data-project="${id}"] .cover`))).click();
  await until("the canvas", () => $(`.canvas-screen[data-canvas="${id}"]`) && $(".react-flow__viewport"));
};
