import { describe, expect, it } from "vitest";
import { cardPayload, freeSpot, scopeProjectId, isFinal, isRequestId, newRequestId, planProblem, readCard, startArgs, tableOf, viewOf, type CardSpec } from "./card";
import { parsePayload } from "../model";
import { nodeTypeOf } from "../registry";
import "./index";

const ID = "1718000000000-0f8fad5b-d9cb-469f-a165-70867728950e";

function spec(over: Partial<CardSpec> = {}): CardSpec {
  return {
    requestId: ID,
    instruction: "把标题改短",
    source: "春季新品发布会",
    purpose: "agent-text",
    transport: "codex-cli",
    imageProvider: "jimeng",
    isolatedSession: true,
    images: [{ path: "/lib/a.png", name: "海报" }],
    sessionNodeId: "6f9619ff-8b86-d011-b42d-00c04fc964ff",
    delivered: true,
    notice: null,
    sessionTitle: "Codex CLI",
    path: "/x/request.json",
    ...over,
  };
}

describe("request ids", () => {
  it("are 13 digits, a dash and a UUID, also for a time before 2001", () => {
    expect(isRequestId(newRequestId())).toBe(true);
    const early = newRequestId(5);
    expect(early.startsWith("0000000000005-")).toBe(true);
    expect(isRequestId(early)).toBe(true);
    expect(isRequestId(ID.replace("-", "_"))).toBe(false);
    expect(isRequestId(ID + "0")).toBe(false);
  });
});

describe("the card's stored payload", () => {
  it("comes back as the card it was written from, and is drawn as a card", () => {
    const s = spec();
    const payload = parsePayload(cardPayload(s));
    expect(readCard(payload)).toEqual(s);
    expect(nodeTypeOf("prompt", payload)).toBe("agent-card");
    // Only the prompt node's own keys: the canvas refuses any other.
    expect(Object.keys(payload).sort()).toEqual(["applied_prompt", "provider", "provider_session_id", "schema_version", "status", "text"]);
  });
  it("is not a card for an ordinary prompt or a broken one", () => {
    expect(nodeTypeOf("prompt", { schema_version: 1, text: "猫", provider: "codex" })).toBe("prompt");
    expect(readCard({ provider: "agent-card", provider_session_id: "nope" })).toBeNull();
    expect(readCard({ provider: "agent-card", provider_session_id: ID, applied_prompt: "{" })).toBeNull();
  });
});

describe("the project of a card's session", () => {
  it("is a UUID for every form of project id, the same each time", () => {
    const uuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
    // A ULID is the same 128 bits as its UUID.
    expect(scopeProjectId("01ARZ3NDEKTSV4RRFFQ69G5FAV")).toBe("01563e3a-b5d3-d676-4c61-efb99302bd5b");
    expect(scopeProjectId("01arz3ndektsv4rrffq69g5fav")).toBe(scopeProjectId("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
    expect(scopeProjectId("0".repeat(26))).toBe("00000000-0000-0000-0000-000000000000");
    expect(scopeProjectId("6F9619FF-8B86-D011-B42D-00C04FC964FF")).toBe("6F9619FF-8B86-D011-B42D-00C04FC964FF");
    expect(scopeProjectId("sample-project")).toMatch(uuid);
    expect(scopeProjectId("sample-project")).toBe(scopeProjectId("sample-project"));
    expect(scopeProjectId("sample-project")).not.toBe(scopeProjectId("sample-project2"));
  });
});

describe("start arguments", () => {
  const cases: { name: string; over: Partial<CardSpec>; want: Record<string, unknown>; absent: string[] }[] = [
    {
      name: "a general task by Codex carries images, provider and the session flag",
      over: {},
      want: { purpose: "agent-text", images: ["/lib/a.png"], imageProvider: "jimeng", transport: "codex-cli", isolatedSession: true },
      absent: [],
    },
    {
      name: "a text edit names no purpose and sends no images or provider",
      over: { purpose: "text-edit", transport: "local-qv" },
      want: { transport: "local-qv" },
      absent: ["purpose", "images", "imageProvider", "isolatedSession"],
    },
    { name: "a plan names its purpose", over: { purpose: "planning-v2", transport: "local-qv" }, want: { purpose: "planning-v2" }, absent: ["images"] },
  ];
  for (const c of cases)
    it(c.name, () => {
      const a = startArgs(spec(c.over), "11111111-2222-3333-4444-555555555555") as Record<string, unknown>;
      expect(a).toMatchObject({ requestId: ID, sessionScope: { projectId: "11111111-2222-3333-4444-555555555555", nodeId: spec().sessionNodeId }, ...c.want });
      for (const k of c.absent) expect(a).not.toHaveProperty(k);
    });
});

describe("what a card shows of its result", () => {
  const cases: { name: string; result: unknown; delivered?: boolean; phase: string; final: boolean; check?: (v: ReturnType<typeof viewOf>) => void }[] = [
    { name: "nothing yet, delivered", result: null, phase: "waiting", final: false },
    { name: "nothing yet, never delivered", result: null, delivered: false, phase: "undelivered", final: false },
    {
      name: "text and images",
      result: { schemaVersion: 1, requestId: ID, text: "好了", images: ["a.png", "b.png"] },
      phase: "done",
      final: true,
      check: (v) => expect(v.images).toEqual(["a.png", "b.png"]),
    },
    { name: "the agent's error", result: { schemaVersion: 1, requestId: ID, error: "缺素材" }, phase: "failed", final: true, check: (v) => expect(v.error).toBe("缺素材") },
    {
      name: "a run that ended without a record",
      result: { schemaVersion: 1, requestId: ID, submissionUnknown: true, error: "Codex CLI 已中断，提交状态未知" },
      phase: "interrupted",
      final: true,
    },
    { name: "a plan draft", result: { schemaVersion: 2, requestId: ID, phase: "proposal", revision: 2, text: "{}" }, phase: "proposal", final: false, check: (v) => expect(v.revision).toBe(2) },
    { name: "a plan commit, not yet checked", result: { schemaVersion: 2, requestId: ID, phase: "commit", revision: 1, text: "{}", digest: "a".repeat(64) }, phase: "commit", final: false },
    {
      name: "a table",
      result: { schemaVersion: 1, requestId: ID, text: JSON.stringify({ format: "lumenarch-table", title: "色板", columns: ["名", "值"], rows: [["主色", "#f00"]] }) },
      phase: "done",
      final: true,
      check: (v) => expect(v.table).toEqual({ title: "色板", columns: ["名", "值"], rows: [["主色", "#f00"]] }),
    },
  ];
  for (const c of cases)
    it(c.name, () => {
      const v = viewOf(c.result, c.delivered ?? true);
      expect(v.phase).toBe(c.phase);
      expect(isFinal(v, false)).toBe(c.final);
      c.check?.(v);
    });
  it("a checked commit is final", () => {
    expect(isFinal(viewOf({ schemaVersion: 2, requestId: ID, phase: "commit", revision: 1, text: "{}" }, true), true)).toBe(true);
  });
  it("a table whose rows do not match its columns is shown as text", () => {
    expect(tableOf(JSON.stringify({ format: "lumenarch-table", columns: ["a", "b"], rows: [["1"]] }))).toBeNull();
    expect(tableOf("普通回答")).toBeNull();
  });
});

describe("the check of a plan draft", () => {
  const ok = JSON.stringify({ schemaVersion: 2, summary: "两页海报", sourceUses: [], nodes: [{ id: "a" }], outputs: [] });
  it("lets a complete plan through and names what is missing otherwise", () => {
    expect(planProblem(ok)).toBeNull();
    expect(planProblem("```json")).toBe("方案 text 不是有效的 JSON");
    expect(planProblem(JSON.stringify({ schemaVersion: 2, summary: "x", nodes: [], outputs: [] }))).toBe("方案缺少 nodes");
    expect(planProblem(JSON.stringify({ summary: "x", nodes: [{}], outputs: [] }))).toBe("方案须声明 schemaVersion 2");
  });
});

describe("where a new card goes", () => {
  const size = { width: 300, height: 200 };
  it("is the wanted point on empty canvas, and below what is in the way otherwise", () => {
    expect(freeSpot({ x: 10.4, y: 20.6 }, size, [])).toEqual({ x: 10, y: 21 });
    const a = { x: 0, y: 0, width: 320, height: 300 };
    const b = { x: 100, y: 340, width: 200, height: 100 };
    expect(freeSpot({ x: 50, y: 50 }, size, [a, b])).toEqual({ x: 50, y: 480 });
    // A hidden node or one beside the spot is not in the way.
    expect(freeSpot({ x: 50, y: 50 }, size, [{ ...a, hiddenAt: 5 }, { x: 350, y: 0, width: 100, height: 100 }])).toEqual({ x: 50, y: 50 });
  });
});
