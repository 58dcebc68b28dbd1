import { describe, expect, it } from "vitest";
import { m } from "../../messages";
import { workerMissing } from "./missing";

const w = m.agentCards.workerMissing;

describe("what the local agent worker lacks", () => {
  it.each([
    ["no worker folder", "未找到 apps/agent-worker；可设置 LUMENARCH_AGENT_WORKER_DIR", undefined, "notFound", w.notFound],
    ["a release build", "本机 Agent 预览仅在开发构建中开放", undefined, "devOnly", w.devOnly],
    ["another refusal", "local agent: 无法读取配置", undefined, "other", w.other],
  ] as const)("%s: told in plain words, the program's text kept as the detail", (_, error, ready, kind, what) => {
    expect(workerMissing(error, ready)).toEqual({ kind, what, how: expect.any(String), detail: error });
  });

  it("says the configuration is missing when the worker is found without it", () => {
    expect(workerMissing(null, false)?.kind).toBe("noConfig");
  });

  it.each([
    ["ready", true],
    ["still checking", undefined],
  ] as const)("says nothing while %s", (_, ready) => expect(workerMissing(null, ready)).toBeNull());
});
