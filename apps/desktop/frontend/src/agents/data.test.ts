import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { EVENT, useHost } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { FakeHost } from "../bridge/fake";
import { agentKeys, createThread, ingestRun, startRun, storedRun, takeStarted } from "./data";
import { initialForm, draftOf } from "./form";
import { record } from "./testRun";

afterEach(() => useHost(null));

const stale = (qc: QueryClient, key: readonly unknown[]) => qc.getQueryState(key)?.isInvalidated;

describe("the run list", () => {
  it("puts a started run first, once, and makes it the newest", () => {
    const qc = new QueryClient();
    qc.setQueryData(agentKeys.runs, [record({ runId: "a" }), record({ runId: "b" })]);
    takeStarted(qc, record({ runId: "b", status: "queued" }));
    expect(qc.getQueryData<{ runId: string; status: string }[]>(agentKeys.runs)!.map((r) => [r.runId, r.status])).toEqual([["b", "queued"], ["a", "running"]]);
    expect(qc.getQueryData(agentKeys.latest)).toMatchObject({ runId: "b" });
  });

  it("is read again, with the newest run, when a run changes anywhere", async () => {
    const qc = new QueryClient();
    qc.setQueryData(agentKeys.runs, []);
    qc.setQueryData(agentKeys.latest, null);
    qc.setQueryData(agentKeys.refs(["a1"]), []);
    await refreshAfter(qc, EVENT.creativeChanged);
    expect([stale(qc, agentKeys.runs), stale(qc, agentKeys.latest), stale(qc, agentKeys.refs(["a1"]))]).toEqual([true, true, false]);
  });

  it("gives the stored run of an id, and nothing for one not stored", async () => {
    useHost(new FakeHost().on("cloud_agent_list", () => [record({ runId: "a" }), record({ runId: "b", updatedAt: 300 })]));
    expect(await storedRun("b")).toMatchObject({ runId: "b", updatedAt: 300 });
    expect(await storedRun("c")).toBeUndefined();
  });
});

describe("a start", () => {
  it("on a new thread makes the thread in the project and reads its threads again", async () => {
    const host = new FakeHost().on("project_thread_create", () => null);
    useHost(host);
    const qc = new QueryClient();
    qc.setQueryData(agentKeys.threads("P"), []);
    qc.setQueryData(agentKeys.threads("Q"), []);
    const id = await createThread(qc, "P", "Agent 创作");
    expect(host.callsOf("project_thread_create").map((c) => c.args)).toEqual([{ value: { id, projectId: "P", title: "Agent 创作", origin: "direct" } }]);
    expect(id).toMatch(/^t-./);
    expect([stale(qc, agentKeys.threads("P")), stale(qc, agentKeys.threads("Q"))]).toEqual([true, false]);
  });

  it("takes the run the back end answers and refuses anything else", async () => {
    let answer: unknown = record({ runId: "r1" });
    const host = new FakeHost().on("cloud_agent_start", () => answer);
    useHost(host);
    const draft = draftOf({ ...initialForm(["a1"], "P", "T"), intent: "画海报" }, new Map());
    expect(await startRun(draft, "T")).toMatchObject({ runId: "r1" });
    expect(host.callsOf("cloud_agent_start")[0].args).toMatchObject({ intentPrompt: "画海报", threadId: "T", projectId: "P", references: [{ assetId: "a1", promptToken: "参考1" }] });
    answer = { ok: true };
    await expect(startRun(draft, "T")).rejects.toThrow("cloud_agent_start");
  });
});

describe("ingest", () => {
  it.each([
    ["the final image alone", "art-9", "cloud_agent_ingest_final", { runId: "r1", artifactId: "art-9" }],
    ["every image", undefined, "cloud_agent_ingest_artifacts", { runId: "r1" }],
  ])("of %s", async (_, only, cmd, args) => {
    const host = new FakeHost()
      .on("cloud_agent_ingest_final", () => ({ id: "x" }))
      .on("cloud_agent_ingest_artifacts", () => [{ id: "x" }, { id: "y" }]);
    useHost(host);
    const got = await ingestRun("r1", only);
    expect(host.calls.map((c) => [c.cmd, c.args])).toEqual([[cmd, args]]);
    expect(got.length).toBe(only ? 1 : 2);
  });
});
