import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { parseHealth, readFacts, reportText } from "./data";

afterEach(() => useHost(null));

describe("the database's health line", () => {
  it.each([
    ["a healthy library", "tables=41 | fts5=true | queued_tasks=0", { tables: 41, fts5: true, queued: 0 }],
    ["no full-text search, jobs waiting", "tables=38 | fts5=false | queued_tasks=3", { tables: 38, fts5: false, queued: 3 }],
    ["a line of another form", "tables=41, fts5=true", null],
    ["an error text", "db: database is locked", null],
  ])("%s", (_, line, want) => {
    expect(parseHealth(line)).toEqual(want);
  });
});

describe("the diagnostics report", () => {
  const host = () =>
    new FakeHost()
      .on("shell.app.version", () => "1.4.2")
      .on("library_root", () => "/home/u/Lumenarch")
      .on("db_health", () => "tables=41 | fts5=true | queued_tasks=2")
      .on("ping", (a) => `pong, ${a.name}`);

  it("names every fact on its own line", async () => {
    useHost(host());
    expect(reportText(await readFacts(), "Engine/1")).toBe(
      ["版本: 1.4.2", "素材库位置: /home/u/Lumenarch", "数据表数量: 41", "全文搜索: 可用", "排队中的生成任务: 2", "后端响应: 正常（pong, diagnostics）", "页面引擎: Engine/1", ""].join("\n"),
    );
  });

  it("keeps the other facts when one fails, with the back end's text for the failing one", async () => {
    useHost(host().on("db_health", () => {
      throw "db: disk I/O error";
    }));
    const text = reportText(await readFacts());
    expect(text).toContain("数据库: 读取失败: db: disk I/O error\n");
    expect(text).toContain("版本: 1.4.2\n");
    expect(text).toContain("后端响应: 正常（pong, diagnostics）\n");
  });

  it("shows a health line it cannot read as it stands", async () => {
    useHost(host().on("db_health", () => "tables=41"));
    expect(reportText(await readFacts())).toContain("数据库: tables=41\n");
  });
});
