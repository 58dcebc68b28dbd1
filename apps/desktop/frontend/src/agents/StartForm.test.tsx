import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { m } from "../messages";
import type { RunRecord } from "./model";
import { StartForm } from "./StartForm";
import { record } from "./testRun";
import { cleanup, render, until } from "../test/render";

let box: HTMLDivElement;
afterEach(cleanup);

const asset = (id: string, name: string) => ({ id, name, ext: "png", store_path: `/lib/${id}.png`, thumb_path: null });

const SIGNED_IN = { cloud_available: true, logged_in: true, user_id: "u", email: null, display_name: null, avatar_url: null, access_expires_at: null, reason: null };

function host(threads: { id: string; title: string; archivedAt: number | null }[], account: object = SIGNED_IN) {
  return new FakeHost()
    .on("cloud_auth_snapshot", () => account)
    .on("list_projects", () => [{ id: "P", name: "秋季新品", archived_at: null }])
    .on("project_canvas_get", () => ({ threads }))
    .on("visual_profile_list", () => [
      { id: "vp-draft", name: "草稿", version: 1, status: "draft" },
      { id: "vp-ok", name: "品牌", version: 2, status: "confirmed" },
    ])
    .on("get_assets_by_ids", (a) => (a.assetIds as string[]).map((id) => asset(id, id === "a1" ? "咖啡 杯.png" : "海报.jpg")));
}

function open(h: FakeHost, refs: string[], onStarted: (r: RunRecord) => void = () => undefined) {
  box = render(<StartForm initialRefs={refs} empty={false} onStarted={onStarted} />, { host: h });
}

const field = <T extends HTMLElement>(name: string) => box.querySelector<T>(`[data-field=${name}]`)!;
function set(el: HTMLTextAreaElement | HTMLSelectElement, v: string) {
  const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLTextAreaElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, v);
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

describe("the start form", () => {
  it("starts on a new thread of the chosen project with the references mentioned by name", async () => {
    let started: RunRecord | null = null;
    const h = host([]).on("project_thread_create", (a) => a.value).on("cloud_agent_start", () => record({ status: "queued" }));
    open(h, ["a1", "a2"], (r) => (started = r));
    await until(() => box.querySelectorAll("[data-ref] img").length === 2, "the references");
    await until(() => field<HTMLSelectElement>("thread").value === "new", "the new thread");
    await until(() => field<HTMLSelectElement>("profile").options.length === 2, "the profiles");
    expect([...field<HTMLSelectElement>("profile").options].map((o) => o.value)).toEqual(["", "vp-ok"]);
    act(() => set(field("intent"), "做一张海报，颜色参考 "));
    act(() => box.querySelector<HTMLButtonElement>("[data-ref=a1] .ag-link")!.click());
    act(() => set(field("ratio"), "9:16"));
    act(() => set(field("profile"), "vp-ok"));
    await act(async () => box.querySelector<HTMLButtonElement>("[data-action=start]")!.click());
    await until(() => started, "the started run");
    const thread = (h.callsOf("project_thread_create")[0].args.value as { id: string; projectId: string }).id;
    expect(h.callsOf("cloud_agent_start")[0].args).toEqual({
      intentPrompt: "做一张海报，颜色参考 @咖啡杯 ",
      references: [
        { assetId: "a1", promptToken: "咖啡杯" },
        { assetId: "a2", promptToken: "海报" },
      ],
      ratio: "9:16",
      projectId: "P",
      threadId: thread,
      visualProfileId: "vp-ok",
      htmlOptions: { viewportWidth: 900, viewportHeight: 700, deviceScaleFactor: 1, captureMode: "full_page", sliceHeight: null, overlap: null, background: "opaque" },
      textRewrite: null,
    });
  });

  it("shows the back end's refusal as it is and keeps what was typed", async () => {
    const h = host([{ id: "T", title: "主线", archivedAt: null }]).on("cloud_agent_start", () => {
      throw "只有已确认的视觉设定可以用于生成";
    });
    open(h, []);
    await until(() => field<HTMLSelectElement>("thread").value === "T", "the thread");
    act(() => set(field("intent"), "海报"));
    await act(async () => box.querySelector<HTMLButtonElement>("[data-action=start]")!.click());
    await until(() => box.querySelector("[data-start-error]"), "the error");
    expect(box.querySelector("[data-start-error]")!.textContent).toBe("只有已确认的视觉设定可以用于生成");
    expect(field<HTMLTextAreaElement>("intent").value).toBe("海报");
    expect(h.callsOf("project_thread_create")).toHaveLength(0);
  });

  it.each([
    ["in a build without the cloud", { ...SIGNED_IN, cloud_available: false, logged_in: false, reason: "当前版本未配置 Lumenarch Cloud" }, "当前版本未配置 Lumenarch Cloud"],
    ["signed out", { ...SIGNED_IN, logged_in: false, user_id: null, reason: "未登录 Lumenarch 账号" }, m.cloud.signInFirst],
  ])("says why it cannot start %s before anything is typed, and sends nothing", async (_, account, why) => {
    const h = host([{ id: "T", title: "主线", archivedAt: null }], account).on("cloud_agent_start", () => record());
    open(h, []);
    await until(() => box.querySelector("[data-cloud-reason]"), "the reason");
    expect(box.querySelector("[data-cloud-reason]")!.textContent).toBe(why);
    await until(() => field<HTMLSelectElement>("thread").value === "T", "the thread");
    act(() => set(field("intent"), "海报"));
    const start = box.querySelector<HTMLButtonElement>("[data-action=start]")!;
    expect(start.disabled).toBe(true);
    // Ctrl+Enter in the form does not start it either.
    await act(async () => field("intent").dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true })));
    expect(h.callsOf("cloud_agent_start")).toHaveLength(0);
  });

  it("holds back a start the back end would refuse, with its words", async () => {
    const refs = Array.from({ length: 9 }, (_, i) => `r${i}`);
    const h = host([{ id: "T", title: "主线", archivedAt: null }]).on("cloud_agent_start", () => record());
    open(h, refs);
    await until(() => field<HTMLSelectElement>("thread").value === "T", "the thread");
    act(() => set(field("intent"), "海报"));
    expect(box.querySelector("[data-start-error]")!.textContent).toBe("Agent 最多处理 8 张参考图");
    expect(box.querySelector<HTMLButtonElement>("[data-action=start]")!.disabled).toBe(true);
    act(() => box.querySelector<HTMLButtonElement>("[data-ref=r8] .ag-x")!.click());
    expect(box.querySelector("[data-start-error]")).toBeNull();
    expect(h.callsOf("cloud_agent_start")).toHaveLength(0);
  });
});
