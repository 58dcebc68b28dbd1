import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { DRAW_EVERY_MS, readProgress, useColorRebuild } from "./colors";
import { usePalette } from "./data";

let box: HTMLDivElement;
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function Probe(props: { onEnded(): void }) {
  const r = useColorRebuild(props.onEnded);
  const palette = usePalette();
  return (
    <div>
      <button onClick={() => void r.start()}>start</button>
      <span data-progress>{r.progress ? `${r.progress.done}/${r.progress.total}${r.progress.ended ? " ended" : ""}` : "idle"}</span>
      <span data-error>{r.error ?? ""}</span>
      <span data-palette>{(palette.data ?? []).map((p) => `${p.key}:${p.count}`).join(",")}</span>
    </div>
  );
}

const text = (sel: string) => box.querySelector(sel)!.textContent;

describe("the colour rebuild", () => {
  it("shows its progress and reads the palette again only once it ended", async () => {
    let counts = 1;
    const host = new FakeHost().on("recompute_colors", () => null).on("palette_overview", () => [{ key: "red", count: counts, hex: "#D92424" }]);
    const ended = vi.fn();
    box = render(<Probe onEnded={ended} />, { host });
    await until(() => text("[data-palette]") === "red:1", "the palette");
    act(() => box.querySelector("button")!.click());
    await until(() => host.callsOf("recompute_colors").length === 1, "the start");
    expect(text("[data-progress]")).toBe("0/0");

    counts = 2;
    act(() => host.emit("color://rebuild-progress", { done: 0, total: 2 }));
    act(() => host.emit("color://rebuild-progress", { done: 1, total: 2 }));
    expect(host.callsOf("palette_overview").length).toBe(1);
    expect(ended).not.toHaveBeenCalled();
    act(() => host.emit("color://rebuild-progress", { done: 2, total: 2, ended: true }));
    expect(text("[data-progress]")).toBe("2/2 ended");
    expect(ended).toHaveBeenCalledTimes(1);
    await until(() => text("[data-palette]") === "red:2", "the palette read again");
  });

  it("draws the events of a long rebuild every so often, the last one at once", () => {
    vi.useFakeTimers();
    const host = new FakeHost();
    box = render(<Probe onEnded={() => {}} />, { host });
    act(() => host.emit("color://rebuild-progress", { done: 0, total: 1000 }));
    act(() => {
      for (let i = 1; i <= 500; i++) host.emit("color://rebuild-progress", { done: i, total: 1000 });
    });
    expect(text("[data-progress]")).not.toBe("500/1000");
    act(() => vi.advanceTimersByTime(DRAW_EVERY_MS));
    expect(text("[data-progress]")).toBe("500/1000");
    act(() => host.emit("color://rebuild-progress", { done: 1000, total: 1000, ended: true }));
    expect(text("[data-progress]")).toBe("1000/1000 ended");
    // A draw still waiting never takes the end back.
    act(() => vi.advanceTimersByTime(DRAW_EVERY_MS * 2));
    expect(text("[data-progress]")).toBe("1000/1000 ended");
  });

  it("shows the back end's words when it cannot start", async () => {
    const host = new FakeHost().on("palette_overview", () => []).on("recompute_colors", () => {
      throw "invalid args: unexpected key";
    });
    box = render(<Probe onEnded={() => {}} />, { host });
    act(() => box.querySelector("button")!.click());
    await until(() => text("[data-error]") === "invalid args: unexpected key", "the failure");
    expect(text("[data-progress]")).toBe("idle");
  });

  it.each([
    ["a step", { done: 3, total: 9 }, { done: 3, total: 9, ended: false }],
    ["the end", { done: 9, total: 9, ended: true }, { done: 9, total: 9, ended: true }],
    ["no counts", { ended: true }, null],
    ["nothing", null, null],
  ])("reads %s", (_n, payload, read) => {
    expect(readProgress(payload)).toEqual(read);
  });
});
