import { act, useState } from "react";
import { afterAll, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render } from "../test/render";
import { lastAddresses, startAddress, useRememberAddress } from "./addresses";
import { screenFor } from "./screens";

// The window's shell as far as the addresses go: the open screen follows
// the address; `redraw` draws it again with nothing changed.
let redraw: () => void;
function Shell() {
  const [, setN] = useState(0);
  redraw = () => setN((n) => n + 1);
  const hash = location.hash;
  useRememberAddress(screenFor(hash), hash);
  return null;
}

const go = (hash: string) => history.replaceState(null, "", "/index.html" + hash);

// One spy for the file: the page's storage is read through the prototype.
const writes = vi.spyOn(Storage.prototype, "setItem");
beforeEach(() => {
  localStorage.clear();
  go("#/library?q=sea");
});
afterEach(cleanup);
afterAll(() => writes.mockRestore());

describe("the screens' last addresses", () => {
  it("are written when the address changes, and not when the window is only drawn again", () => {
    writes.mockClear();
    render(<Shell />);
    expect(writes).toHaveBeenCalledTimes(1);
    expect(lastAddresses()).toEqual({ library: "#/library?q=sea" });
    act(() => redraw());
    act(() => redraw());
    expect(writes).toHaveBeenCalledTimes(1);
    go("#/library?q=city");
    act(() => redraw());
    expect(writes).toHaveBeenCalledTimes(2);
    go("#/settings/general");
    act(() => redraw());
    expect(writes).toHaveBeenCalledTimes(3);
    expect(lastAddresses()).toEqual({ library: "#/library?q=city", settings: "#/settings/general" });
  });

  it("are not written again for an address already kept", () => {
    localStorage.setItem("lumenarch.screen-addresses", JSON.stringify({ library: "#/library?q=sea" }));
    writes.mockClear();
    render(<Shell />);
    expect(writes).not.toHaveBeenCalled();
  });
});

describe("the window's first address", () => {
  const keep = (last: string) => localStorage.setItem("lumenarch.screen-addresses", JSON.stringify({ projects: last, "@last": last }));
  const table = [
    { name: "a window opened without an address goes where it was last", given: "", last: "#/projects/p1", start: "#/projects/p1" },
    { name: "an address it was opened at wins", given: "#/settings/general", last: "#/projects/p1", start: "#/settings/general" },
    { name: "with nothing kept it stays as given", given: "", last: null, start: "" },
    { name: "a kept value that is no address is ignored", given: "", last: "javascript:alert(1)", start: "" },
  ];
  for (const t of table)
    it(t.name, () => {
      if (t.last != null) keep(t.last);
      expect(startAddress(t.given)).toBe(t.start);
    });

  it("follows the screen that was open last, back on one seen before too", () => {
    render(<Shell />);
    go("#/projects/p9");
    act(() => redraw());
    expect(startAddress("")).toBe("#/projects/p9");
    go("#/library?q=sea");
    act(() => redraw());
    expect(startAddress("")).toBe("#/library?q=sea");
    expect(lastAddresses()).toEqual({ library: "#/library?q=sea", projects: "#/projects/p9" });
  });
});
