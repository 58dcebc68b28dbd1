import { describe, expect, it } from "vitest";
import { composeInProject, refsOf } from "./link";

describe("the address that opens a canvas to generate from library assets", () => {
  it("carries the project and its references there and back", () => {
    composeInProject("p 1", ["a1", "b/2"]);
    expect(location.hash).toBe("#/projects/p%201?refs=a1,b%2F2");
    expect(refsOf(location.hash)).toEqual(["a1", "b/2"]);
  });
  it.each([
    ["no query", "#/projects/p", []],
    ["an empty list", "#/projects/p?refs=", []],
    ["blank entries", "#/projects/p?refs=a,,b", ["a", "b"]],
  ])("reads %s", (_, hash, want) => expect(refsOf(hash)).toEqual(want));
});
