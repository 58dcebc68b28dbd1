import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { PromptRecord } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, unmount, until } from "../test/render";
import { Prompts } from "./Prompts";

beforeEach(() => localStorage.clear());
afterEach(cleanup);

const LIBRARY = "/home/me/素材库";

// The prompt library over a back end holding one prompt; `refuse` makes
// every save fail with the back end's text.
function start(opts: { root?: string; refuse?: boolean } = {}) {
  const prompts: PromptRecord[] = [{ id: "p1", title: "黄昏", body: "海边黄昏", kind: "manual", source_model: null, created_at: 1, updated_at: 1 }];
  const refused = () => {
    if (opts.refuse) throw "数据库正忙，请稍后再试";
  };
  const h = new FakeHost()
    .on("library_root", () => opts.root ?? LIBRARY)
    .on("list_prompts", () => prompts.map((prompt) => ({ prompt, links: [] })))
    .on("get_assets_by_ids", () => [])
    .on("create_prompt", (a) => {
      refused();
      prompts.push({ id: "p2", title: (a.title as string | null) ?? null, body: String(a.body), kind: "manual", source_model: null, created_at: 2, updated_at: 2 });
      return "p2";
    })
    .on("update_prompt", (a) => {
      refused();
      Object.assign(prompts[0], { title: a.title, body: a.body, updated_at: 3 });
      return null;
    });
  const box = render(<Prompts />, { host: h });
  return { h, box };
}

const form = () => document.querySelector<HTMLFormElement>("[data-prompt-form]");
const field = (name: "title" | "body") => form()!.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[data-field=${name}]`)!;
const press = (selector: string) => act(() => document.querySelector<HTMLButtonElement>(selector)!.click());

function typeIn(name: "title" | "body", value: string) {
  const el = field(name);
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function openNew() {
  await until(() => document.querySelector("[data-prompts-screen][data-loaded]"), "the screen");
  press("[data-action=write-prompt]");
  await until(form, "the form");
}

async function openEdit(id: string) {
  (await until(() => document.querySelector<HTMLButtonElement>(`[data-prompt-row=${id}]`), "the row")).click();
  (await until(() => document.querySelector<HTMLButtonElement>("[data-action=edit-prompt]"), "the detail")).click();
  await until(form, "the form");
}

const drafts = () => Object.keys(localStorage).filter((k) => k.startsWith("lumenarch.draft."));
const shown = () => [field("title").value, field("body").value];

describe("a prompt being written", () => {
  it("comes back when the form opens again after the page went away, and can be thrown away", async () => {
    start();
    await openNew();
    typeIn("title", "灯塔");
    typeIn("body", "雾中的灯塔");
    // Written a moment after the keys, without the form being left.
    await until(() => drafts().length === 1, "the draft written");
    unmount();

    start();
    await openNew();
    expect(shown()).toEqual(["灯塔", "雾中的灯塔"]);
    expect(form()!.querySelector("[data-draft-restored]")).not.toBeNull();
    press("[data-action=discard-draft]");
    expect(shown()).toEqual(["", ""]);
    expect(form()!.querySelector("[data-draft-restored]")).toBeNull();
    expect(drafts()).toEqual([]);
  });

  const ends = [
    { name: "saved", refuse: false, sent: true, end: () => press("[data-action=save-prompt]"), open: false, kept: false },
    { name: "refused by the back end", refuse: true, sent: true, end: () => press("[data-action=save-prompt]"), open: true, kept: true },
    { name: "cancelled and the cancel confirmed", refuse: false, sent: false, end: () => (press("[data-action=cancel-prompt]"), press("[data-action=confirm-leave]")), open: false, kept: false },
    { name: "cancelled, then written on", refuse: false, sent: false, end: () => (press("[data-action=cancel-prompt]"), press("[data-leave-confirm] button:not(.danger)")), open: true, kept: true },
    { name: "closed by Escape", refuse: false, sent: false, end: () => act(() => window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))), open: false, kept: true },
  ];
  it.each(ends)("is dropped or kept as the form is $name", async ({ refuse, sent, end, open, kept }) => {
    const { h } = start({ refuse });
    await openNew();
    typeIn("body", "夜色里的港口");
    end();
    if (refuse) await until(() => document.querySelector("[role=alert]"), "the refusal shown");
    else if (!open) await until(() => !form(), "the form closed");
    if (open) expect(shown()).toEqual(["", "夜色里的港口"]);
    await act(async () => {});
    expect(h.callsOf("create_prompt")).toHaveLength(sent ? 1 : 0);
    unmount();

    start();
    await openNew();
    expect(shown()).toEqual(kept ? ["", "夜色里的港口"] : ["", ""]);
  });

  it("is kept per prompt and per library", async () => {
    start();
    await openEdit("p1");
    expect(shown()).toEqual(["黄昏", "海边黄昏"]);
    typeIn("body", "海边黄昏，逆光");
    unmount();

    // Not the new prompt's, nor another library's.
    start();
    await openNew();
    expect(shown()).toEqual(["", ""]);
    unmount();
    start({ root: "/mnt/另一个素材库" });
    await openEdit("p1");
    expect(shown()).toEqual(["黄昏", "海边黄昏"]);
    unmount();

    const { h } = start();
    await openEdit("p1");
    expect(shown()).toEqual(["黄昏", "海边黄昏，逆光"]);
    press("[data-action=save-prompt]");
    await until(() => !form(), "the form closed");
    expect(h.callsOf("update_prompt")[0].args).toEqual({ id: "p1", title: "黄昏", body: "海边黄昏，逆光" });
    expect(drafts()).toEqual([]);
  });
});
