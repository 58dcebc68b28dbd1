import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { AutoNaming, Understanding } from "./Understanding";

let box: HTMLDivElement;
afterEach(cleanup);

describe("automatic naming", () => {
  it.each([
    ["shows the count while names are made", [2], "正在自动命名 2 个素材"],
    ["goes away when the count is back to zero", [1, 0], null],
    ["ignores a payload that is not a count", [1, "x"], null],
  ])("%s", (_n, payloads, text) => {
    const host = new FakeHost();
    box = render(<AutoNaming />, { host });
    for (const p of payloads) act(() => host.emit("codex://auto-active", p));
    expect(box.querySelector("[data-auto-naming]")?.textContent ?? null).toBe(text);
  });
});

describe("describe in the inspector", () => {
  it("cancels the describe it started, under that describe's job id", async () => {
    let fail: (e: unknown) => void = () => {};
    const host = new FakeHost()
      .on("list_prompts_by_asset", () => [])
      .on("codex_describe_asset", () => new Promise((_, reject) => (fail = reject)))
      .on("cancel_codex_describe", () => {
        fail("codex: 已取消");
        return null;
      });
    box = render(<Understanding assetId="A" />, { host });
    act(() => (box.querySelector('[data-action="describe"]') as HTMLButtonElement).click());
    (await until(() => box.querySelector('[data-action="cancel-describe"]') as HTMLButtonElement, "the cancel button")).click();
    await until(() => box.querySelector("[data-describe=cancelled]"), "the cancelled state");
    const started = host.callsOf("codex_describe_asset")[0].args;
    expect(started).toMatchObject({ assetId: "A", provider: "codex" });
    expect(host.callsOf("cancel_codex_describe")[0].args).toEqual({ jobId: started.jobId });
  });
});
