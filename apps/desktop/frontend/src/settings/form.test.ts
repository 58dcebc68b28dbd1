import { describe, expect, it } from "vitest";
import { SettingsForm, type SettingsIO, type SettingsRecord } from "./form";
import { defaults } from "./testRecord";

// A back end holding one record; `refuse` decides which writes it turns down.
class Store implements SettingsIO {
  stored = defaults();
  writes: SettingsRecord[] = [];
  refuse: (r: SettingsRecord) => string | null = () => null;
  gate: Promise<void> | null = null;
  async read() {
    return structuredClone(this.stored);
  }
  async write(r: SettingsRecord) {
    if (this.gate) await this.gate;
    const why = this.refuse(r);
    if (why) throw new Error(why);
    this.writes.push(structuredClone(r));
    this.stored = structuredClone(r);
  }
}

async function loaded(store: Store) {
  const form = new SettingsForm(store);
  form.setBase(await store.read());
  return form;
}

describe("settings form", () => {
  it("saves only the keys asked for, on top of what the back end holds now", async () => {
    const store = new Store();
    const form = await loaded(store);
    form.set("theme", "dark");
    form.set("auto_analyze_prompt", "草稿");
    // Another page stored a value since this form read the record.
    store.stored.hide_project_assets = true;
    expect(await form.save(["theme"])).toBe(true);
    expect(store.stored.theme).toBe("dark");
    expect(store.stored.hide_project_assets).toBe(true);
    expect(store.stored.auto_analyze_prompt).toBe("命名");
    expect(form.field("theme").state).toBe("saved");
    expect(form.field("auto_analyze_prompt")).toMatchObject({ value: "草稿", state: "dirty" });
  });

  it("keeps a refused draft with the back end's text beside it and loses nothing else", async () => {
    const store = new Store();
    const form = await loaded(store);
    store.refuse = (r) => (r.library_root === "relative/dir" ? "素材库位置必须是绝对路径" : null);
    form.set("auto_analyze_prompt", "另一个草稿");
    expect(await form.save(["library_root"], { library_root: "relative/dir" })).toBe(false);
    expect(form.field("library_root")).toEqual({ value: "relative/dir", state: "refused", error: "素材库位置必须是绝对路径" });
    expect(form.field("auto_analyze_prompt")).toMatchObject({ value: "另一个草稿", state: "dirty" });
    expect(store.writes).toHaveLength(0);
    expect(form.record?.library_root).toBeNull();
    // The other draft still saves, and the refusal stays where it was.
    expect(await form.save(["auto_analyze_prompt"])).toBe(true);
    expect(store.stored.library_root).toBeNull();
    expect(form.field("library_root").state).toBe("refused");
    form.revert(["library_root"]);
    expect(form.field("library_root")).toEqual({ value: null, state: "clean" });
  });

  it("tells the group's state from its fields", async () => {
    const cases: { name: string; states: Partial<Record<"theme" | "auto_analyze_on_ingest", "dirty" | "refused">>; want: string }[] = [
      { name: "nothing edited", states: {}, want: "clean" },
      { name: "one draft", states: { theme: "dirty" }, want: "dirty" },
      { name: "a refusal wins over a draft", states: { theme: "dirty", auto_analyze_on_ingest: "refused" }, want: "refused" },
    ];
    for (const c of cases) {
      const store = new Store();
      const form = await loaded(store);
      if (c.states.theme) form.set("theme", "dark");
      if (c.states.auto_analyze_on_ingest) {
        store.refuse = () => "io: No space left on device (os error 28)";
        await form.save(["auto_analyze_on_ingest"], { auto_analyze_on_ingest: true });
      }
      expect(form.state(["theme", "auto_analyze_on_ingest"]), c.name).toBe(c.want);
    }
  });

  it("an edit made back to the stored value is no draft", async () => {
    const form = await loaded(new Store());
    form.set("theme", "dark");
    form.set("theme", "light");
    expect(form.field("theme").state).toBe("clean");
    expect(form.dirty(["theme"])).toBe(false);
  });

  it("a value edited again while its save runs stays to be saved", async () => {
    const store = new Store();
    const form = await loaded(store);
    let open!: () => void;
    store.gate = new Promise((r) => (open = r));
    form.set("auto_analyze_prompt", "第一版");
    const saving = form.save(["auto_analyze_prompt"]);
    await Promise.resolve();
    expect(form.field("auto_analyze_prompt").state).toBe("saving");
    form.set("auto_analyze_prompt", "第二版");
    open();
    expect(await saving).toBe(true);
    expect(store.stored.auto_analyze_prompt).toBe("第一版");
    expect(form.field("auto_analyze_prompt")).toMatchObject({ value: "第二版", state: "dirty" });
  });

  it("saves one after the other in the order they were asked, each on the record the last one left", async () => {
    const store = new Store();
    const form = await loaded(store);
    let open!: () => void;
    store.gate = new Promise((r) => (open = r));
    const a = form.save(["theme"], { theme: "dark" });
    const b = form.save(["board_shift_pick"], { board_shift_pick: true });
    open();
    expect(await Promise.all([a, b])).toEqual([true, true]);
    expect(store.writes.map((w) => [w.theme, w.board_shift_pick])).toEqual([
      ["dark", false],
      ["dark", true],
    ]);
  });

  it("a fresh record from the back end replaces the stored values and keeps drafts", async () => {
    const store = new Store();
    const form = await loaded(store);
    form.set("auto_analyze_prompt", "草稿");
    form.setBase({ ...defaults(), theme: "dark", auto_analyze_prompt: "别处保存的" });
    expect(form.value("theme")).toBe("dark");
    expect(form.field("auto_analyze_prompt")).toMatchObject({ value: "草稿", state: "dirty" });
    // A draft that the back end now holds too is no longer a draft.
    form.setBase({ ...defaults(), auto_analyze_prompt: "草稿" });
    expect(form.field("auto_analyze_prompt").state).toBe("clean");
  });
});
