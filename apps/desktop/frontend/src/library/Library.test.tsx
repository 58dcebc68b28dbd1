import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useHost } from "../bridge";
import { asset, FakeLibrary } from "../bridge/fakeLibrary";
import { Library } from "./Library";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let box: HTMLDivElement;

beforeEach(() => {
  // The page lays out a window of 1000 x 700 px.
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(1000);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(700);
  localStorage.clear();
  history.replaceState(null, "", "/index.html");
  box = document.createElement("div");
  document.body.append(box);
});

afterEach(() => {
  act(() => root.unmount());
  box.remove();
  useHost(null);
  vi.restoreAllMocks();
});

async function until(check: () => boolean, what: string): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (check()) return;
    await act(async () => new Promise((r) => setTimeout(r, 10)));
  }
  throw new Error(`never happened: ${what}`);
}

function start(lib: FakeLibrary) {
  useHost(lib.host);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  root = createRoot(box);
  act(() =>
    root.render(
      <QueryClientProvider client={client}>
        <Library />
      </QueryClientProvider>,
    ),
  );
}

const tiles = () => [...box.querySelectorAll<HTMLElement>(".tile[data-id]")].map((t) => t.dataset.id);

function type(input: HTMLInputElement, value: string) {
  const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    set.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("the library screen", () => {
  it("shows the library, narrows as a search is typed and keeps the search in the address", async () => {
    start(new FakeLibrary([asset("a", { name: "海边" }), asset("b", { name: "城市" }), asset("c", { name: "海岛" })]));
    await until(() => tiles().length === 3, "three tiles");
    type(box.querySelector<HTMLInputElement>("input.search")!, "海");
    await until(() => tiles().length === 2, "two hits");
    expect(tiles()).toEqual(["a", "c"]);
    expect(decodeURIComponent(location.hash)).toBe("#/library?q=海");
  });

  it("says what to do in an empty library", async () => {
    start(new FakeLibrary([]));
    await until(() => box.querySelector("[data-empty]") !== null, "the empty state");
    expect(box.textContent).toContain("把图片或文件夹拖到这里");
  });

  it("deletes the selection with Delete after the confirmation, in the mode chosen", async () => {
    const lib = new FakeLibrary([asset("a"), asset("b")]);
    start(lib);
    await until(() => tiles().length === 2, "two tiles");
    const tile = box.querySelector<HTMLElement>('.tile[data-id="b"]')!;
    act(() => tile.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    act(() => box.querySelector(".grid")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Delete", bubbles: true })));
    await until(() => box.querySelector("[data-delete-dialog]") !== null, "the confirmation");
    expect(lib.host.callsOf("delete_asset_with_mode")).toEqual([]);
    act(() => box.querySelector<HTMLInputElement>('input[value="move_out"]')!.click());
    act(() => box.querySelector<HTMLButtonElement>("[data-confirm-delete]")!.click());
    await until(() => tiles().length === 1, "one tile left");
    expect(lib.host.callsOf("delete_asset_with_mode").map((c) => c.args)).toEqual([{ id: "b", mode: "move_out" }]);
  });

  it("shows the selected asset in the inspector again once a refreshed paged listing has it", async () => {
    const lib = new FakeLibrary(Array.from({ length: 1200 }, (_, i) => asset(`a${i}`, { name: `素材${i}` })));
    start(lib);
    await until(() => tiles().includes("a3"), "the first tiles");
    act(() => box.querySelector<HTMLElement>('.tile[data-id="a3"]')!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 })));
    await until(() => box.querySelector('.inspector[data-asset="a3"]') !== null, "the inspector");
    act(() => lib.host.emit("library://assets-changed"));
    await until(() => box.querySelector('.inspector[data-asset="a3"]') !== null && tiles().includes("a3"), "the inspector after the refresh");
    // It stays: a page that arrives later draws the same selection.
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(box.querySelector(".inspector")!.getAttribute("data-asset")).toBe("a3");
  });

  it("draws a window of tiles, not the whole library", async () => {
    const many = Array.from({ length: 20_000 }, (_, i) => asset(`a${i}`));
    start(new FakeLibrary(many));
    await until(() => tiles().length > 0, "the first tiles");
    expect(tiles().length).toBeLessThan(100);
    expect(tiles()[0]).toBe("a0");
  });
});
