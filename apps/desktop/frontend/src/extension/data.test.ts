import { describe, expect, it } from "vitest";
import type { CollectorStatusAnswer } from "../bridge";
import { readCollector } from "./data";

const answer = (over: Partial<CollectorStatusAnswer>): CollectorStatusAnswer => ({ state: "listening", port: 47321, owner: null, error: null, connected: false, ...over });

describe("the collector's answer", () => {
  it.each([
    ["listening", answer({}), { state: "listening", port: 47321, owner: null, error: null, connected: false }],
    ["taken, with its holder", answer({ state: "port_taken", owner: "python3 (pid 9)" }), { state: "port_taken", owner: "python3 (pid 9)" }],
    ["a state this page does not know", answer({ state: "paused" }), null],
    ["no answer", null, null],
  ] as const)("%s", (_, v, want) => {
    const got = readCollector(v);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});
