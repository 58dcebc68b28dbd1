import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { AutoNaming, Understanding } from "./Understanding";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let box: HTMLDivElement;
beforeEach(() => {
  box = document.createElement("div");
  document.body.append(box);
});
afterEach(() => {
  act(() => root.unmount());
  box.remove();
  useHost(null);
});

async function until<T>(check: () => T, what: string): Promise<NonNullable<T>> {
  for (let i = 0; i < 300; i++) {
    const v = check();
    if (v) return v as NonNullable<T>;
    await act(async () => new Promise((r) => setTimeout(r, 10)));
  }
  throw new Error(`never happened: ${what}`);
}

function render(host: FakeHost, node: React.ReactNode) {
  useHost(host);
  const client = new QueryClient({ defaultOptions: { queries: { retry: false } } });
  root = createRoot(box);
  act(() => root.render(<QueryClientProvider client={client}>{node}</QueryClientProvider>));
}

describe("automatic naming", () => {
  it.each([
    ["shows the count while names are made", [2], "正在自动命名 2 个素材"],
    ["goes away when the count is back to zero", [1, 0], null],
    ["ignores a payload that is not a count", [1, "x"], null],
  ])("%s", (_n, payloads, text) => {
    const host = new FakeHost();
    render(host, <AutoNaming />);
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
    render(host, <Understanding assetId="A" />);
    act(() => (box.querySelector('[data-action="describe"]') as HTMLButtonElement).click());
    (await until(() => box.querySelector('[data-action="cancel-describe"]') as HTMLButtonElement, "the cancel button")).click();
    await until(() => box.querySelector("[data-describe=cancelled]"), "the cancelled state");
    const started = host.callsOf("codex_describe_asset")[0].args;
    expect(started).toMatchObject({ assetId: "A", provider: "codex" });
    expect(host.callsOf("cancel_codex_describe")[0].args).toEqual({ jobId: started.jobId });
  });
});
