// Answers are typed by the command table; a cast at a call hides a change
// of the back end's answer from the type checker.
import { readFileSync } from "node:fs";
import { relative } from "node:path";
import { describe, expect, it } from "vitest";
import { SRC, sources } from "../test/sources";

// The index just past the bracket that closes the one at `open`, skipping
// strings and comments.
function closing(text: string, open: number): number {
  let depth = 0;
  for (let i = open; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === "\\") i++;
    } else if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
    } else if (c === "(" || c === "{" || c === "[") {
      depth++;
    } else if (c === ")" || c === "}" || c === "]") {
      if (--depth === 0) return i + 1;
    }
  }
  return text.length;
}

const CAST = /^\s*as\s+(?!const\b)/;

// Every `invoke(…)` whose answer is cast: right after the call (through the
// brackets around an `await`), or inside a `.then(…)` on it.
export function answerCasts(text: string): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(/\binvoke\s*\(/g)) {
    let end = closing(text, m.index + m[0].length - 1);
    const call = text.slice(m.index, end);
    while (/^\s*\)/.test(text.slice(end))) end = text.indexOf(")", end) + 1;
    const rest = text.slice(end);
    if (CAST.test(rest)) {
      found.push(call);
      continue;
    }
    const then = /^\s*\.then\s*\(/.exec(rest);
    if (then) {
      const open = end + then[0].length - 1;
      if (/\bas\s+(?!const\b)[A-Za-z{[(]/.test(text.slice(open, closing(text, open)))) found.push(call);
    }
  }
  return found;
}

describe("answer casts", () => {
  it.each([
    ["a cast after an awaited call", 'const r = (await invoke("list_tags")) as Tag[];', 1],
    ["a cast inside .then", 'invoke("count_assets").then((n) => n as number);', 1],
    ["a cast on arguments is no answer cast", 'invoke("ping", { name: x as string });', 0],
    ["as const after a call is no cast", 'const k = [invoke("ping")] as const;', 0],
    ["a typed call", 'const tags = await invoke("list_tags");', 0],
    ["a cast of a string's bracket", 'await invoke("rename", { name: ")" }) as X;', 1],
  ])("the scan finds %s", (_name, text, count) => {
    expect(answerCasts(text)).toHaveLength(count);
  });

  it("no source casts a command's answer", () => {
    const faults = sources(SRC).flatMap((file) =>
      answerCasts(readFileSync(file, "utf8")).map((call) => `${relative(SRC, file)}: ${call.split("\n")[0]}`),
    );
    expect(faults).toEqual([]);
  });
});
