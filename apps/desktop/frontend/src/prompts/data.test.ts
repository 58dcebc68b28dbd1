import { afterEach, describe, expect, it } from "vitest";
import { useHost, type PromptRecord } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { deletePrompt, editPrompt, linkPrompt, loadIndex, matches, packText, unlinkPrompt, writePrompt } from "./data";

// A prompt store as the back end keeps it: prompts, and links per asset in
// the order they were made.
class PromptStore {
  readonly host = new FakeHost();
  prompts = new Map<string, PromptRecord>();
  links = new Map<string, { promptId: string; role: string }[]>();
  private n = 0;

  constructor(public assets = [asset("a1"), asset("a2"), asset("a3")]) {
    const h = this.host;
    h.on("list_assets", (a) => this.assets.slice(Number(a.offset ?? 0), Number(a.offset ?? 0) + Number(a.limit ?? 500)));
    h.on("list_prompts", () =>
      [...this.prompts.values()]
        .sort((x, y) => (y.updated_at ?? -1) - (x.updated_at ?? -1))
        .map((prompt) => ({
          prompt,
          links: [...this.links].flatMap(([assetId, own]) => own.filter((l) => l.promptId === prompt.id).map((l) => ({ asset_id: assetId, role: l.role }))),
        })),
    );
    h.on("get_assets_by_ids", (a) => this.assets.filter((x) => (a.assetIds as string[]).includes(x.id)));
    h.on("create_prompt", (a) => {
      const id = `p${++this.n}`;
      this.prompts.set(id, { id, title: (a.title as string | null) ?? null, body: String(a.body), kind: (a.kind as string | null) ?? null, source_model: null, created_at: this.n, updated_at: this.n });
      return id;
    });
    h.on("update_prompt", (a) => {
      const p = this.prompts.get(String(a.id));
      if (p) this.prompts.set(p.id, { ...p, title: (a.title as string | null) ?? null, body: String(a.body) });
      return null;
    });
    h.on("delete_prompt", (a) => {
      this.prompts.delete(String(a.id));
      for (const [k, v] of this.links) this.links.set(k, v.filter((l) => l.promptId !== a.id));
      return null;
    });
    h.on("link_prompt", (a) => {
      if (!this.assets.some((x) => x.id === a.assetId)) throw "db: FOREIGN KEY constraint failed";
      const own = (this.links.get(String(a.assetId)) ?? []).filter((l) => l.promptId !== a.promptId);
      this.links.set(String(a.assetId), [...own, { promptId: String(a.promptId), role: String(a.role) }]);
      return null;
    });
    h.on("unlink_prompt", (a) => {
      this.links.set(String(a.assetId), (this.links.get(String(a.assetId)) ?? []).filter((l) => l.promptId !== a.promptId));
      return null;
    });
    useHost(h);
  }
}

afterEach(() => useHost(null));

describe("the prompt library's index", () => {
  it("gathers each prompt once with every asset it is linked to, and lists only assets with prompts", async () => {
    const s = new PromptStore();
    const p = await writePrompt("海边", "夕阳下的海岸");
    await linkPrompt(p, ["a1", "a3"], "main");
    const q = await writePrompt("", "冷色调");
    await linkPrompt(q, ["a3"], "ref");

    const index = await loadIndex();
    expect(index.prompts.map((e) => [e.prompt.id, e.links])).toEqual([
      [q, [{ assetId: "a3", role: "ref" }]],
      [p, [{ assetId: "a1", role: "main" }, { assetId: "a3", role: "main" }]],
    ]);
    expect(index.assets.map((x) => [x.asset.id, x.links.map((l) => l.prompt.id)]).sort()).toEqual([
      ["a1", [p]],
      ["a3", [q, p]],
    ]);
    expect(s.prompts.get(q)?.title).toBeNull();
  });

  it("keeps a written prompt that nothing links yet, and drops it once deleted", async () => {
    new PromptStore();
    const p = await writePrompt("草稿", "还没绑定");
    expect((await loadIndex()).prompts.map((e) => [e.prompt.id, e.prompt.body, e.links.length])).toEqual([[p, "还没绑定", 0]]);
    await editPrompt((await loadIndex()).prompts[0].prompt, "草稿", "改过了");
    expect((await loadIndex()).prompts[0].prompt.body).toBe("改过了");
    await deletePrompt(p);
    expect((await loadIndex()).prompts).toEqual([]);
  });

  it("keeps a prompt unlinked from its last asset in the library, with no assets left", async () => {
    new PromptStore();
    const p = await writePrompt("", "正文");
    await linkPrompt(p, ["a2"], "desc");
    const [entry] = (await loadIndex()).prompts;
    await unlinkPrompt(entry.prompt, "a2");
    const index = await loadIndex();
    expect(index.assets).toEqual([]);
    expect(index.prompts.map((e) => [e.prompt.id, e.links])).toEqual([[p, []]]);
  });

  it("reads the records of a large library's linked assets in slices, not one call per asset", async () => {
    const many = Array.from({ length: 1203 }, (_, i) => asset(`x${i}`));
    const s = new PromptStore(many);
    const p = await writePrompt("", "每一张");
    await linkPrompt(p, many.map((a) => a.id), "main");
    const index = await loadIndex();
    expect(index.assets).toHaveLength(1203);
    expect(s.host.callsOf("list_prompts")).toHaveLength(1);
    expect(s.host.callsOf("get_assets_by_ids").map((c) => (c.args.assetIds as string[]).length)).toEqual([500, 500, 203]);
  });
});

describe("writing and linking prompts", () => {
  it.each([
    ["keeps the title it is given", "  海边 ", "海边"],
    ["stores no title for a blank one", "   ", null],
  ])("%s", async (_, title, stored) => {
    const s = new PromptStore();
    const id = await writePrompt("原标题", "正文");
    await editPrompt(s.prompts.get(id)!, title, "新正文");
    expect(s.host.callsOf("update_prompt")[0].args).toEqual({ id, title: stored, body: "新正文" });
  });

  it("links up to the asset that fails, keeps the links made before it and passes the back end's text on", async () => {
    const s = new PromptStore();
    const id = await writePrompt("", "正文");
    await expect(linkPrompt(id, ["a1", "gone", "a2"], "main")).rejects.toThrow("db: FOREIGN KEY constraint failed");
    expect(s.links.get("a1")).toEqual([{ promptId: id, role: "main" }]);
    expect(s.links.get("a2")).toBeUndefined();
  });
});

describe("searching prompts", () => {
  const p: PromptRecord = { id: "p", title: "Sea Cliff", body: "夕阳 下的 海岸", kind: null, source_model: null, created_at: null, updated_at: null };
  const untitled = { ...p, title: null };
  it.each([
    ["an empty search", p, "", true],
    ["a word of the title, case aside", p, "cliff", true],
    ["a word of the body", p, "海岸", true],
    ["words of both", p, "sea 夕阳", true],
    ["one word missing", p, "sea 森林", false],
    ["a prompt without title, by its body", untitled, "下的", true],
    ["a prompt without title, not by a word it lacks", untitled, "sea", false],
  ])("%s", (_, prompt, query, hit) => {
    expect(matches(prompt, query)).toBe(hit);
  });
});

describe("a prompt pack as text", () => {
  it.each([
    ["with references, after the text", { prompt: "A\n\n---\n\nB", references: ["/l/1.png", "/l/2.png"], asset_ids: ["1", "2"] }, "A\n\n---\n\nB\n\n/l/1.png\n/l/2.png\n"],
    ["without references, the text alone", { prompt: "（暂无主提示词）", references: [], asset_ids: [] }, "（暂无主提示词）\n"],
  ])("%s", (_, pack, text) => {
    expect(packText(pack)).toBe(text);
  });
});
