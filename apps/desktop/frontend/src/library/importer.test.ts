import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { asset } from "../bridge/fakeLibrary";
import { importDroppedFiles, importFolder, importPaths, pathsFromUriList, type ImportProgress } from "./importer";

afterEach(() => useHost(null));

describe("importPaths", () => {
  it("imports file by file and keeps each failure with the back end's text", async () => {
    const h = new FakeHost().on("import_files", (a) => {
      const [p] = a.sources as string[];
      if (p.endsWith("bad.png")) throw `未导入任何素材：${p}: media: 无法解码图片`;
      return [asset(p)];
    });
    useHost(h);
    const seen: ImportProgress[] = [];
    const r = await importPaths(["/a/1.png", "/a/bad.png", "/a/3.png"], (p) => seen.push(p));
    expect(r.imported).toBe(2);
    expect(r.failures).toEqual([{ name: "bad.png", error: "未导入任何素材：/a/bad.png: media: 无法解码图片" }]);
    expect(seen.map((p) => p.done)).toEqual([0, 1, 2, 3, 3]);
    expect(seen.at(-1)?.finished).toBe(true);
  });
});

// A library that keeps one asset per content, as the exact-duplicate test does.
function contentLibrary(files: Record<string, string>, stored: string[]) {
  const byContent = new Map(stored.map((c, i) => [c, asset(`old${i}`, { created_at: 1000 })]));
  let made = 0;
  return new FakeHost()
    .on("count_assets", () => byContent.size)
    .on("import_files", (a) => {
      const [path] = a.sources as string[];
      const content = files[path];
      if (content == null) throw `未导入任何素材：${path}: io: No such file or directory (os error 2)`;
      let found = byContent.get(content);
      if (!found) byContent.set(content, (found = asset(`new${made++}`, { created_at: Math.floor(Date.now() / 1000) })));
      return [found];
    });
}

describe("importPaths tells new assets from those the library held", () => {
  const cases: { name: string; files: Record<string, string>; stored: string[]; paths: string[]; added: number; existing: number; failed: string[] }[] = [
    {
      name: "three already stored and one new",
      files: { "/a/1.png": "one", "/a/2.png": "two", "/a/3.png": "three", "/a/4.png": "four" },
      stored: ["one", "two", "three"],
      paths: ["/a/1.png", "/a/2.png", "/a/3.png", "/a/4.png"],
      added: 1,
      existing: 3,
      failed: [],
    },
    {
      name: "two new files of the same content",
      files: { "/a/x.png": "same", "/a/x-copy.png": "same" },
      stored: [],
      paths: ["/a/x.png", "/a/x-copy.png"],
      added: 1,
      existing: 1,
      failed: [],
    },
    {
      name: "a missing file beside a stored one",
      files: { "/a/1.png": "one" },
      stored: ["one"],
      paths: ["/a/gone.png", "/a/1.png"],
      added: 0,
      existing: 1,
      failed: ["gone.png"],
    },
  ];
  it.each(cases)("$name", async (c) => {
    useHost(contentLibrary(c.files, c.stored));
    const r = await importPaths(c.paths, () => {});
    expect([r.added, r.existing]).toEqual([c.added, c.existing]);
    expect(r.failures.map((f) => f.name)).toEqual(c.failed);
    for (const f of r.failures) expect(f.error).toContain("No such file or directory");
  });
});

describe("importFolder", () => {
  it("reports the number of assets the folder gave", async () => {
    useHost(new FakeHost().on("import_folder", () => 12));
    const r = await importFolder("/pics", () => {});
    expect(r.folderCount).toBe(12);
    expect(r.failures).toEqual([]);
  });

  it("shows the new assets stored while it runs, and tells them from those the library held", async () => {
    let count = 40;
    let finish = (_n: number) => {};
    useHost(
      new FakeHost()
        .on("count_assets", () => count)
        .on("import_folder", () => {
          count += 2;
          return new Promise((r) => (finish = r));
        }),
    );
    const seen: ImportProgress[] = [];
    const done = importFolder("/pics", (p) => {
      seen.push(p);
      // Of the folder's five pictures three were in the library already.
      if (p.stored === 2) finish(5);
    });
    const r = await done;
    expect(seen.some((p) => !p.finished && p.folder && p.stored === 2)).toBe(true);
    expect([r.folderCount, r.added, r.existing]).toEqual([5, 2, 3]);
  });

  it("lists the files of this folder that failed, told as they fail", async () => {
    const h = new FakeHost();
    h.on("import_folder", () => {
      h.emit("library://import-failed", { folder: "/pics", file: "/pics/sub/\ufffd\ufffd.png", error: "导入的文件的路径不是 UTF-8 文本，无法记录：/pics/sub/\ufffd\ufffd.png" });
      h.emit("library://import-failed", { folder: "/other", file: "/other/x.png", error: "not ours" });
      return 3;
    });
    useHost(h);
    const r = await importFolder("/pics", () => {});
    expect(r.folderCount).toBe(3);
    expect(r.failures).toEqual([{ name: "\ufffd\ufffd.png", error: "导入的文件的路径不是 UTF-8 文本，无法记录：/pics/sub/\ufffd\ufffd.png" }]);
    // A later folder import's failures are not this one's.
    h.emit("library://import-failed", { folder: "/pics", file: "/pics/late.png", error: "late" });
    expect(r.failures).toHaveLength(1);
  });

  it("tells the files passed over as no pictures apart from those that failed", async () => {
    const h = new FakeHost();
    h.on("import_folder", () => {
      h.emit("library://import-failed", { folder: "/pics", file: "/pics/logo.svg", error: "不是图片，已跳过", skipped: true });
      h.emit("library://import-failed", { folder: "/pics", file: "/pics/notes.txt", error: "不是图片，已跳过", skipped: true });
      h.emit("library://import-failed", { folder: "/pics", file: "/pics/broken.jpg", error: "media: 无法解码图片" });
      return 1;
    });
    useHost(h);
    const r = await importFolder("/pics", () => {});
    expect(r.skipped).toEqual(["logo.svg", "notes.txt"]);
    expect(r.failures).toEqual([{ name: "broken.jpg", error: "media: 无法解码图片" }]);
  });

  it("shows a refusal as the failure of the folder", async () => {
    useHost(new FakeHost().on("import_folder", () => {
      throw "请先新建创作，再导入包含画板的初始引导";
    }));
    const r = await importFolder("/pack", () => {});
    expect(r.failures).toEqual([{ name: "pack", error: "请先新建创作，再导入包含画板的初始引导" }]);
  });
});

describe("importDroppedFiles", () => {
  it("sends each file's bytes as a data URL with its name", async () => {
    const h = new FakeHost().on("import_image_bytes", (a) => {
      if (a.fileName === "big.png") throw "extension upload exceeds 50 MiB limit";
      return asset(String(a.fileName));
    });
    useHost(h);
    const file = (name: string, bytes: number[]) => ({ name, type: "image/png", read: async () => new Uint8Array(bytes).buffer });
    const r = await importDroppedFiles([file("a.png", [137, 80, 78, 71]), file("big.png", [0])], () => {});
    expect(r.imported).toBe(1);
    expect(r.failures[0].error).toBe("extension upload exceeds 50 MiB limit");
    expect(h.callsOf("import_image_bytes")[0].args).toEqual({ dataUrl: "data:image/png;base64,iVBORw==", fileName: "a.png", source: "imported" });
  });
});

describe("pathsFromUriList", () => {
  it("takes file addresses, decoded, and leaves comments and other schemes", () => {
    const list = "# from the file manager\r\nfile:///home/u/%E5%9B%BE%20%E7%89%87.png\r\nhttps://example.com/x.png\nfile:///tmp/b.jpg\n";
    expect(pathsFromUriList(list)).toEqual(["/home/u/图 片.png", "/tmp/b.jpg"]);
  });

  it("reads a name that is not UTF-8 with replacement marks, the rest of the path kept", () => {
    expect(pathsFromUriList("file:///home/%E5%9B%BE/%FF%FE-a%20b.png\nfile:///tmp/ok.png")).toEqual([
      "/home/图/\ufffd\ufffd-a b.png",
      "/tmp/ok.png",
    ]);
  });
});
