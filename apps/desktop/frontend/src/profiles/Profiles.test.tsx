import { QueryClient } from "@tanstack/react-query";
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeLibrary } from "../bridge/fakeLibrary";
import { m } from "../messages";
import { cleanup, render, until } from "../test/render";
import { Profiles } from "./Profiles";

afterEach(cleanup);

// As the program's own client keeps answers: until an event says otherwise.
const appClient = () =>
  new QueryClient({ defaultOptions: { queries: { retry: false, refetchOnWindowFocus: false, staleTime: Infinity } } });

describe("the folder dialog", () => {
  it("lists a folder made elsewhere since it was last opened", async () => {
    const lib = new FakeLibrary([]);
    lib.host.on("visual_profile_list", () => []);
    lib.folders.push({ id: "f1", name: "海边", parent_id: "root", kind: "folder", smart_query: null });
    const box = render(<Profiles />, { host: lib.host, client: appClient() });
    const names = () => [...box.querySelectorAll("[data-folder-select] option")].map((o) => o.textContent).slice(1);
    const open = async () => {
      act(() => box.querySelector<HTMLButtonElement>('[data-action="new-folder"]')!.click());
      await until(() => box.querySelector("[data-folder-select]"), "the dialog");
    };

    await open();
    await until(() => names().length === 1, "the first folder");
    act(() => [...box.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === m.common.cancel)!.click());
    // Another window makes a folder; no event tells this one.
    lib.folders.push({ id: "f2", name: "城市", parent_id: "root", kind: "folder", smart_query: null });
    await open();
    await until(() => names().length === 2, "the folder made elsewhere");
    expect(names()).toEqual(["城市", "海边"]);
  });
});
