import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, newClient, render, typeInto, until } from "../test/render";
import { defaults } from "./testRecord";
import { SETTINGS_QUERY, useSettingsForm, type SettingsRecord } from "./form";
import { FIRST_START_STEP_KEY, FirstStartGate } from "./FirstStart";
import { GeneralPage } from "./pages/General";

let box: HTMLDivElement;

afterEach(cleanup);

// A back end that stores the record, or refuses a save whose given key changed.
function backEnd(refuseKey?: keyof SettingsRecord, text = "") {
  let stored = defaults();
  const host = new FakeHost()
    .on("get_settings", () => structuredClone(stored))
    .on("update_settings", (a) => {
      const next = a.settings as SettingsRecord;
      if (refuseKey && next[refuseKey] !== stored[refuseKey]) throw text;
      stored = structuredClone(next);
      return null;
    });
  return { host, stored: () => stored };
}

function start(host: FakeHost) {
  box = render(<GeneralPage />, { host });
}

const row = (key: string) => box.querySelector<HTMLElement>(`[data-key=${key}]`)!;

describe("the general page", () => {
  it("shows a refusal beside its own field and keeps every other value", async () => {
    const be = backEnd("auto_analyze_on_ingest", "io: No space left on device (os error 28)");
    start(be.host);
    await until(() => !!row("auto_analyze_on_ingest"), "the page");
    act(() => row("board_shift_pick").querySelector("input")!.click());
    await until(() => !!row("board_shift_pick").querySelector(".save-mark.saved"), "the first save");
    act(() => row("auto_analyze_on_ingest").querySelector("input")!.click());
    await until(() => !!row("auto_analyze_on_ingest").querySelector(".save-mark.refused"), "the refusal");
    expect(row("auto_analyze_on_ingest").querySelector(".save-mark")!.textContent).toBe("io: No space left on device (os error 28)");
    expect(box.querySelectorAll(".save-mark.refused")).toHaveLength(1);
    // The refused switch shows what the user asked for; nothing was stored of it.
    expect(row("auto_analyze_on_ingest").querySelector("input")!.checked).toBe(true);
    expect(be.stored()).toMatchObject({ board_shift_pick: true, auto_analyze_on_ingest: false });
  });

  it("saves an edited prompt with Ctrl+Enter and drops a draft with Esc", async () => {
    const be = backEnd();
    start(be.host);
    await until(() => !!row("auto_analyze_prompt")?.querySelector("textarea"), "the page");
    const area = () => row("auto_analyze_prompt").querySelector("textarea")!;
    const type = (v: string) => typeInto(area(), v);
    const key = (k: string, ctrlKey = false) => act(() => area().dispatchEvent(new KeyboardEvent("keydown", { key: k, ctrlKey, bubbles: true })));
    type("草稿");
    expect(row("auto_analyze_prompt").querySelector(".save-mark")!.textContent).toBe("未保存");
    key("Escape");
    expect(area().value).toBe("命名");
    type("新的提示词");
    key("Enter", true);
    await until(() => be.stored().auto_analyze_prompt === "新的提示词", "the save");
    expect(be.host.callsOf("update_settings")).toHaveLength(1);
  });
});

// Every render of a page's form: whether it said it was loading, and the
// value it would show.
function Probe(props: { seen: { loading: boolean; value: unknown }[] }) {
  const { form, loading } = useSettingsForm();
  props.seen.push({ loading, value: form.field("canvas_show_asset_names").value });
  return null;
}

describe("a settings page's form", () => {
  const cases = [
    { name: "with the record already read", cached: true },
    { name: "with the record still to read", cached: false },
  ];
  for (const c of cases) {
    it(`never shows a control without its stored value, ${c.name}`, async () => {
      const { host } = backEnd();
      host.on("get_settings", () => ({ ...defaults(), canvas_show_asset_names: true }));
      const client = newClient();
      if (c.cached) client.setQueryData(SETTINGS_QUERY, { ...defaults(), canvas_show_asset_names: true });
      const seen: { loading: boolean; value: unknown }[] = [];
      render(<Probe seen={seen} />, { host, client });
      await until(() => seen.some((r) => !r.loading), "the loaded form");
      expect(seen.filter((r) => !r.loading).every((r) => r.value === true)).toBe(true);
      // A record known at once is shown from the first render on.
      if (c.cached) expect(seen[0]).toEqual({ loading: false, value: true });
    });
  }
});

describe("the first-start guide's pack", () => {
  const cases = [
    { name: "released", answer: () => "/home/u/文稿/Lumenarch/初始引导", state: "done", shows: "/home/u/文稿/Lumenarch/初始引导" },
    {
      name: "refused",
      answer: () => {
        throw "引导素材包校验失败";
      },
      state: "failed",
      shows: "引导素材包校验失败",
    },
  ];
  for (const c of cases) {
    it(`shows the pack ${c.name} as the back end answers`, async () => {
      localStorage.setItem(FIRST_START_STEP_KEY, "sample");
      const { host } = backEnd();
      host
        .on("get_settings", () => ({ ...defaults(), samples_seeded: false }))
        .on("count_assets", () => 0)
        .on("release_preset_pack", c.answer);
      box = render(<FirstStartGate />, { host });
      await until(() => box.querySelector('[data-action="pack"]') !== null, "the sample step");
      act(() => box.querySelector<HTMLButtonElement>('[data-action="pack"]')!.click());
      await until(() => box.querySelector(`[data-pack="${c.state}"]`) !== null, "the outcome");
      expect(box.querySelector(`[data-pack="${c.state}"]`)!.textContent).toContain(c.shows);
      expect(host.callsOf("release_preset_pack")).toHaveLength(1);
      localStorage.removeItem(FIRST_START_STEP_KEY);
    });
  }
});
