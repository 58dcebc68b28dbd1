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

describe("importFolder", () => {
  it("reports the number of assets the folder gave", async () => {
    useHost(new FakeHost().on("import_folder", () => 12));
    const r = await importFolder("/pics", () => {});
    expect(r.folderCount).toBe(12);
    expect(r.failures).toEqual([]);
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
    expect(h.calls[0].args).toEqual({ dataUrl: "data:image/png;base64,iVBORw==", fileName: "a.png", source: "imported" });
  });
});

describe("pathsFromUriList", () => {
  it("takes file addresses, decoded, and leaves comments and other schemes", () => {
    const list = "# from the file manager\r\nfile:///home/u/%E5%9B%BE%20%E7%89%87.png\r\nhttps://example.com/x.png\nfile:///tmp/b.jpg\n";
    expect(pathsFromUriList(list)).toEqual(["/home/u/图 片.png", "/tmp/b.jpg"]);
  });
});
