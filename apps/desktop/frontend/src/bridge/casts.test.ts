// Answers are typed by the command table; a cast at a call hides a change
// of the back end's answer from the type checker.
import { readFileSync } from "node:fs";
import { relative } from "node:path";
import { describe, expect, it } from "vitest";
import { SRC, sources } from "../test/sources";

// The index of the first bracket from `at` on that closes one opened before
// `at`, or the text's end, skipping strings and comments.
function unmatched(text: string, at: number): number {
  let depth = 0;
  for (let i = at; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === "`") {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === "\\") i++;
    } else if (c === "/" && text[i + 1] === "/") {
      while (i < text.length && text[i] !== "\n") i++;
    } else if (c === "(" || c === "{" || c === "[") {
      depth++;
    } else if ((c === ")" || c === "}" || c === "]") && --depth < 0) {
      return i;
    }
  }
  return text.length;
}

// The index just past the bracket that closes the one at `open`.
const closing = (text: string, open: number) => Math.min(unmatched(text, open + 1) + 1, text.length);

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

const NAME = "[A-Za-z_$][\\w$]*";
// A name, then properties or indexes of it, then a cast.
const castOf = (name: string) => new RegExp(`\\b${name.replace(/\$/g, "\\$")}(?:\\??\\.${NAME}|\\[[^\\]]*\\])*\\s+as\\s+(?!const\\b)`, "g");

// Every cast, later in the same block, of a name that holds an answer: one
// given an invoke's answer, or a query whose function invokes (its data).
export function laterCasts(text: string): string[] {
  const found: string[] = [];
  const held: { name: string; from: number }[] = [];
  const answer = new RegExp(`\\b(?:const|let|var)\\s+(${NAME})\\s*(?::[^=;]+)?=\\s*\\(?\\s*(?:await\\s+)?\\(?\\s*invoke\\s*\\(`, "g");
  for (const m of text.matchAll(answer)) held.push({ name: m[1], from: closing(text, m.index + m[0].length - 1) });
  const query = new RegExp(`\\b(?:const|let|var)\\s+(?:(${NAME})|\\{\\s*data(?:\\s*:\\s*(${NAME}))?[^}]*\\})\\s*=\\s*useQuery\\b[^(]*\\(`, "g");
  for (const m of text.matchAll(query)) {
    const open = m.index + m[0].length - 1;
    const end = closing(text, open);
    if (!/\binvoke\s*\(/.test(text.slice(open, end))) continue;
    const taken = /^\s*\.data\b/.test(text.slice(end));
    const name = m[1] === undefined ? (m[2] ?? "data") : taken ? m[1] : `${m[1]}.data`;
    held.push({ name: name.replace(/\./g, "\\."), from: end });
  }
  for (const { name, from } of held) {
    const scope = text.slice(from, unmatched(text, from));
    for (const c of scope.matchAll(castOf(name))) found.push(`${c[0]}…`.replace(/\s+/g, " "));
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

  it.each([
    ["a variable holding an answer, cast later", 'const r = await invoke("list_tags");\nuse(r);\nconst t = r as Tag[];', 1],
    ["a property of an answer, cast", 'const r = await invoke("get_asset", { id });\nshow(r.tags as Tag[]);', 1],
    ["an answer not awaited, cast later", 'const p = invoke("list_tags");\nconst t = (p as Promise<Tag[]>);', 1],
    ["a query's data, cast", 'const q = useQuery({ queryKey: k, queryFn: () => invoke("list_tags") });\nconst t = q.data as Tag[];', 1],
    ["a query's data taken at once, cast", 'const s = useQuery({ queryFn: () => invoke("p") }).data;\nf(s?.nodes as N[]);', 1],
    ["a query's data destructured, cast", 'const { data: tags } = useQuery({ queryFn: () => invoke("list_tags") });\ntags as Tag[];', 1],
    ["the data of a query that invokes nothing", 'const q = useQuery({ queryKey: k, queryFn: () => local() });\nconst t = q.data as Tag[];', 0],
    ["the same name in another block", 'function a() { const r = await invoke("x"); use(r); }\nfunction b(r: unknown) { return r as X; }', 0],
    ["as const of an answer's part", 'const r = await invoke("x");\nconst k = [r.id] as const;', 0],
    ["another name that starts alike", 'const r = await invoke("x");\nconst t = rest as X;', 0],
  ])("the later scan finds %s", (_name, text, count) => {
    expect(laterCasts(text)).toHaveLength(count);
  });

  it("no source casts a command's answer", () => {
    const faults = sources(SRC).flatMap((file) => {
      const text = readFileSync(file, "utf8");
      return [...answerCasts(text), ...laterCasts(text)].map((call) => `${relative(SRC, file)}: ${call.split("\n")[0]}`);
    });
    expect(faults).toEqual([]);
  });
});
