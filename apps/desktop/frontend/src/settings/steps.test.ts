import { describe, expect, it } from "vitest";
import { isFirstStart } from "./FirstStart";
import { relocationShare, relocationStep, type Relocation } from "./relocation";
import { updateStep, type UpdateOffer, type UpdaterIO, type UpdateState } from "./updates";

describe("relocation progress", () => {
  it("follows the stages of the copy", () => {
    let s: Relocation = { phase: "running", target: "/new", stage: "", done: 0, total: 0 };
    const seen: [string, number | null][] = [];
    for (const p of [
      { stage: "images", done: 0, total: 0 },
      { stage: "copy", done: 50, total: 120 },
      { stage: "copy", done: 120, total: 120 },
      { stage: "thumbnails", done: 0, total: 0 },
      { stage: "copy", done: 30, total: 60 },
      { stage: "db", done: 0, total: 0 },
    ] as const) {
      s = relocationStep(s, p);
      if (s.phase === "running") seen.push([s.stage, relocationShare(s)]);
    }
    expect(seen).toEqual([
      ["images", null],
      ["images", 50 / 120],
      ["images", 1],
      ["thumbnails", null],
      ["thumbnails", 0.5],
      ["db", null],
    ]);
  });

  it("ignores progress when no move runs", () => {
    const failed: Relocation = { phase: "failed", target: "/x", error: "新位置与当前素材库相同" };
    expect(relocationStep(failed, { stage: "db", done: 0, total: 0 })).toBe(failed);
  });
});

describe("first start", () => {
  it("opens only for an unmarked record and an empty library", () => {
    const cases: [string, boolean | undefined, number | undefined, boolean][] = [
      ["new library", false, 0, true],
      ["marked done before", true, 0, false],
      ["a library with assets", false, 3, false],
      ["still reading", undefined, 0, false],
      ["count not read", false, undefined, false],
    ];
    for (const [name, seeded, count, want] of cases) expect(isFirstStart(seeded, count), name).toBe(want);
  });
});

describe("updates", () => {
  const offer: UpdateOffer = { rid: 7, currentVersion: "26.10.1501", version: "26.11.0", body: "修复" };

  function io(over: Partial<UpdaterIO> = {}): UpdaterIO & { log: string[] } {
    const log: string[] = [];
    return {
      log,
      check: async () => (log.push("check"), offer),
      download: async (rid) => void log.push(`download ${rid}`),
      install: async (rid) => void log.push(`install ${rid}`),
      restart: () => void log.push("restart"),
      ...over,
    };
  }

  async function walk(from: UpdateState, u: UpdaterIO): Promise<string[]> {
    const phases: string[] = [];
    await updateStep(from, u, (s) => phases.push(s.phase + ("error" in s ? `:${s.error}` : "")));
    return phases;
  }

  it("walks check, download, install and restart with the offer's handle", async () => {
    const u = io();
    expect(await walk({ phase: "idle" }, u)).toEqual(["checking", "available"]);
    expect(await walk({ phase: "available", offer }, u)).toEqual(["downloading", "downloaded"]);
    expect(await walk({ phase: "downloaded", offer }, u)).toEqual(["installing", "installed"]);
    expect(await walk({ phase: "installed", offer }, u)).toEqual([]);
    expect(u.log).toEqual(["check", "download 7", "install 7", "restart"]);
  });

  it("tells each outcome of a check", async () => {
    const cases: { name: string; check: UpdaterIO["check"]; want: string[] }[] = [
      { name: "no newer release", check: async () => null, want: ["checking", "current"] },
      {
        name: "a build without an update address",
        check: async () => {
          throw new Error("Updater does not have any endpoints set.");
        },
        want: ["checking", "unconfigured"],
      },
      {
        name: "an endpoint that answers nothing usable",
        check: async () => {
          throw new Error("Could not fetch a valid release JSON from the remote");
        },
        want: ["checking", "failed:Could not fetch a valid release JSON from the remote"],
      },
    ];
    for (const c of cases) expect(await walk({ phase: "idle" }, io({ check: c.check })), c.name).toEqual(c.want);
  });

  it("keeps the offer after a failed download so it can be tried again", async () => {
    const states: UpdateState[] = [];
    const u = io({
      download: async () => {
        throw new Error("signature verification failed");
      },
    });
    await updateStep({ phase: "available", offer }, u, (s) => states.push(s));
    const last = states.at(-1)!;
    expect(last).toEqual({ phase: "failed", error: "signature verification failed", offer });
    // Trying again from the failure downloads again, without a new check.
    const again = io();
    await updateStep(last, again, () => undefined);
    expect(again.log).toEqual(["download 7"]);
  });
});
