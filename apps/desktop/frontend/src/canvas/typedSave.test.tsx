import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, typeInto, until } from "../test/render";
import { Canvas } from "./Canvas";
import { oneNoteCanvas } from "./testing/snapshot";

let box: HTMLDivElement;

afterEach(cleanup);

// A back end that keeps the note's text.
function noteHost() {
  const host = new FakeHost();
  let stored = oneNoteCanvas("旧内容");
  host.on("project_canvas_get", () => stored);
  host.on("project_canvas_note_update", (a) => {
    stored = oneNoteCanvas(JSON.parse(String(a.payloadJson)).text);
    return null;
  });
  host.on("project_canvas_update_draft", () => stored.canvas);
  return host;
}

const written = (host: FakeHost) => host.callsOf("project_canvas_note_update").map((c) => JSON.parse(String(c.args.payloadJson)).text);

async function startEditing(host: FakeHost) {
  box = render(<Canvas projectId="p" />, { host, style: { width: "800px", height: "600px" } });
  const text = () => box.querySelector<HTMLElement>('[data-node="note"] .text');
  await until(() => !!text(), "the note");
  act(() => text()!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
  return box.querySelector<HTMLTextAreaElement>('[data-node="note"] textarea')!;
}

describe("a note's text is written as it is typed", () => {
  it("a moment after the last key, once for a burst of keys, while the field keeps its focus", async () => {
    const host = noteHost();
    const area = await startEditing(host);
    for (const t of ["海", "海边", "海边的灯塔"]) typeInto(area, t);
    expect(written(host)).toEqual([]);
    await until(() => written(host).length > 0, "the text written");
    expect(written(host)).toEqual(["海边的灯塔"]);
    expect(box.querySelector('[data-node="note"] textarea')).not.toBeNull();
  });

  it("at once when the page is hidden", async () => {
    const host = noteHost();
    const area = await startEditing(host);
    typeInto(area, "没来得及离开");
    act(() => window.dispatchEvent(new Event("pagehide")));
    expect(written(host)).toEqual(["没来得及离开"]);
  });

  it("and Escape puts back what the note held before, even once the typed text went out", async () => {
    const host = noteHost();
    const area = await startEditing(host);
    typeInto(area, "写错了");
    await until(() => written(host).length === 1, "the text written");
    act(() => area.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
    await until(() => written(host).length === 2, "the note put back");
    expect(written(host)).toEqual(["写错了", "旧内容"]);
  });
});
