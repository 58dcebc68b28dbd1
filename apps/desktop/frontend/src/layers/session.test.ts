import { describe, expect, it } from "vitest";
import type { Job } from "./data";
import type { SplitPending, TextPending } from "./model";
import { idle, statusLine, waiting, type Waiting } from "./session";

const split: SplitPending = { request: { idempotency_key: "k1" }, userId: "u1", sourceLayer: "t" };
const text: TextPending = { idempotencyKey: "k2", userId: "u1", layerId: "t", image: { mime: "image/jpeg", base64: "" } };
const splitJob: Job = { kind: "split", key: "k1", sourceId: "t", status: "queued" };
const textJob: Job = { kind: "text", key: "k2", layerId: "t" };

describe("what the editor waits for", () => {
  it("keeps a split from its request to its end", () => {
    let w = waiting(idle, { type: "keptSplit", pending: split });
    w = waiting(w, { type: "running", job: splitJob });
    w = waiting(w, { type: "status", status: "processing" });
    expect(w).toEqual({ split, text: null, job: { ...splitJob, status: "processing" } });
    expect(waiting(w, { type: "ended" })).toEqual(idle);
  });

  it.each<[string, Waiting]>([
    ["a reading", { split: null, text, job: textJob }],
    ["nothing running", { split: null, text: null, job: null }],
  ])("a status change leaves %s as it was", (_, w) => {
    expect(waiting(w, { type: "status", status: "processing" })).toBe(w);
  });

  it("takes what an earlier session left waiting as it was opened", () => {
    expect(waiting(idle, { type: "opened", split: null, text, job: { ...textJob, resumed: true } })).toEqual({ split: null, text, job: { ...textJob, resumed: true } });
  });
});

describe("the status line", () => {
  const t = { splitting: (s: string) => `拆分中 ${s}`, reading: "识别中", unsaved: "未保存" };
  it.each([
    ["work in hand before a running job", { busy: "正在保存…", job: splitJob, notice: "已保存", dirty: true }, "正在保存…"],
    ["a split with how far it got", { busy: null, job: splitJob, notice: "已保存", dirty: true }, "拆分中 queued"],
    ["a reading", { busy: null, job: textJob, notice: null, dirty: false }, "识别中"],
    ["the last notice before unsaved edits", { busy: null, job: null, notice: "已保存", dirty: true }, "已保存"],
    ["unsaved edits", { busy: null, job: null, notice: null, dirty: true }, "未保存"],
    ["nothing to say", { busy: null, job: null, notice: null, dirty: false }, ""],
  ])("shows %s", (_, s, want) => expect(statusLine(s, t)).toBe(want));
});
