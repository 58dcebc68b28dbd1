import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { cleanup, render, unmount, typeInto, until } from "../test/render";
import { PromptDialog } from "./Modal";

beforeEach(() => localStorage.clear());
afterEach(cleanup);

const field = () => document.querySelector<HTMLInputElement>(".modal input")!;
const button = (text: string) => [...document.querySelectorAll<HTMLButtonElement>(".modal button")].find((b) => b.textContent === text)!;

function open(sent: string[] = []) {
  render(<PromptDialog title="添加提示词" label="提示词" draftKey="prompt-card:p1" onSubmit={(v) => sent.push(v)} onClose={() => {}} />);
}

const typeIn = (value: string) => typeInto(field(), value);

describe("a prompt being written", () => {
  it("is kept as it is typed and there again when the dialog opens anew", async () => {
    open();
    typeIn("海边的灯塔");
    await until(() => localStorage.getItem("lumenarch.draft.prompt-card:p1") === "海边的灯塔", "the draft kept");
    unmount();
    open();
    expect(field().value).toBe("海边的灯塔");
  });

  it("is kept when the page is hidden, at once", () => {
    open();
    typeIn("没来得及");
    act(() => window.dispatchEvent(new Event("pagehide")));
    expect(localStorage.getItem("lumenarch.draft.prompt-card:p1")).toBe("没来得及");
  });

  const ends = [
    { name: "sent", end: () => { button("确定").click(); }, kept: null },
    { name: "cancelled by its button", end: () => { button("取消").click(); }, kept: null },
    { name: "closed by Escape", end: () => { window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })); }, kept: "黄昏" },
  ];
  it.each(ends)("is dropped or kept as the dialog is $name", ({ end, kept }) => {
    const sent: string[] = [];
    open(sent);
    typeIn("黄昏");
    act(end);
    unmount();
    expect(localStorage.getItem("lumenarch.draft.prompt-card:p1")).toBe(kept);
  });
});
