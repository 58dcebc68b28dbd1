import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, typeInto, until } from "../test/render";
import { Canvas } from "./Canvas";
import { asset } from "../bridge/fakeLibrary";
import { FakeCanvas } from "./editor/fakeCanvas";
import { oneNoteCanvas } from "./testing/snapshot";

let box: HTMLDivElement;

afterEach(cleanup);

// A back end whose note is changed by someone else meanwhile, and that
// refuses the edit.
function refusingHost() {
  const host = new FakeHost();
  let stored = oneNoteCanvas("旧内容");
  host.on("project_canvas_get", () => stored);
  host.on("project_canvas_note_update", () => {
    stored = oneNoteCanvas("别处改过的内容", { draftJson: stored.canvas.draftJson });
    throw "project canvas: hidden canvas node note cannot be edited";
  });
  host.on("project_canvas_update_draft", (a) => {
    stored = { ...stored, canvas: { ...stored.canvas, draftJson: String(a.draftJson) } };
    return stored.canvas;
  });
  return host;
}

function start(host: FakeHost) {
  box = render(<Canvas projectId="p" />, { host, style: { width: "800px", height: "600px" } });
}

describe("a refused edit", () => {
  it("reads the canvas again, says so, and keeps the user's text to apply again", async () => {
    const host = refusingHost();
    start(host);
    const text = () => box.querySelector<HTMLElement>('[data-node="note"] .text');
    await until(() => !!text(), "the note");
    act(() => text()!.dispatchEvent(new MouseEvent("dblclick", { bubbles: true })));
    const area = box.querySelector<HTMLTextAreaElement>('[data-node="note"] textarea')!;
    typeInto(area, "我的新内容");
    act(() => area.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await until(() => !!box.querySelector(".canvas-notice.error"), "the notice");
    expect(box.querySelector(".canvas-notice.error")!.textContent).toContain("project canvas: hidden canvas node note cannot be edited");
    await until(() => text()?.textContent === "别处改过的内容", "the canvas read again");
    await until(() => !!box.querySelector('[data-kept="note"]'), "the kept edit");
    expect(box.querySelector('[data-kept="note"]')!.textContent).toContain("我的新内容");
    const saved = host.callsOf("project_canvas_update_draft").at(-1)!;
    expect(JSON.parse(String(saved.args.draftJson)).unsaved_notes).toEqual({ note: "我的新内容" });
  });

  it("lets the user drop the kept text", async () => {
    const host = refusingHost();
    host.on("project_canvas_get", () => oneNoteCanvas("旧内容", { draftJson: JSON.stringify({ schema_version: 1, unsaved_notes: { note: "没保存的" } }) }));
    start(host);
    await until(() => !!box.querySelector('[data-kept="note"]'), "the kept edit from the draft");
    const discard = [...box.querySelectorAll<HTMLButtonElement>('[data-kept="note"] button')].find((b) => b.textContent === "放弃")!;
    act(() => discard.click());
    await until(() => host.callsOf("project_canvas_update_draft").length === 1, "the draft written");
    expect(JSON.parse(String(host.callsOf("project_canvas_update_draft")[0].args.draftJson)).unsaved_notes).toEqual({});
  });
});

describe("the canvas's keys", () => {
  function seeded(projectId: string) {
    const host = new FakeHost();
    const back = new FakeCanvas(oneNoteCanvas("便签", { projectId })).serve(host);
    host.on("project_canvas_update_draft", () => null);
    box = render(<Canvas projectId={projectId} />, { host, style: { width: "800px", height: "600px" } });
    return back;
  }
  const flow = () => box.querySelector<HTMLElement>(".flow")!;
  const press = (key: string, extra: KeyboardEventInit = {}) =>
    act(() => void flow().dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...extra })));

  it("Shift+? opens and closes the list of keys drawn from the actions", async () => {
    seeded("keys-help");
    await until(() => !!box.querySelector('[data-node="note"]'), "the note");
    press("?", { shiftKey: true });
    await until(() => !!document.querySelector("[data-canvas-help]"), "the sheet");
    const rows = [...document.querySelectorAll("[data-canvas-help] [data-action]")].map((r) => r.getAttribute("data-action"));
    expect(rows).toEqual(expect.arrayContaining(["undo", "redo", "copy", "paste", "group", "remove", "fit"]));
    expect(document.querySelector('[data-canvas-help] [data-action="redo"]')!.textContent).toContain("Ctrl+Shift+Z");
    press("?", { shiftKey: true });
    await until(() => !document.querySelector("[data-canvas-help]"), "the sheet closed");
  });

  it("a picture pasted from the system becomes an asset and a card", async () => {
    const back = seeded("keys-image");
    const host = back.host!;
    host.on("import_image_bytes", (a) => ({ ...asset("pasted-1"), source: String(a.source), projectId: a.projectId }));
    await until(() => !!box.querySelector('[data-node="note"]'), "the note");
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array([137, 80, 78, 71])], "shot.png", { type: "image/png" }));
    act(() => void document.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true })));
    await until(() => back.get("keys-image").nodes.some((n) => n.assetId === "pasted-1"), "the card");
    const call = host.callsOf("import_image_bytes")[0].args;
    expect([call.projectId, call.source, String(call.dataUrl).startsWith("data:image/png;base64,")]).toEqual(["keys-image", "pasted", true]);
    const card = back.get("keys-image").nodes.find((n) => n.assetId === "pasted-1")!;
    expect([card.kind, card.role]).toEqual(["asset", "reference"]);
  });

  it("Ctrl+A, Delete, then Ctrl+Z brings the note back", async () => {
    const back = seeded("keys-undo");
    await until(() => !!box.querySelector('[data-node="note"]'), "the note");
    press("a", { ctrlKey: true });
    await until(() => !!box.querySelector(".react-flow__node.selected"), "the note selected");
    press("Delete");
    await until(() => !box.querySelector('[data-node="note"]'), "the note gone");
    expect(back.get("keys-undo").nodes).toEqual([]);
    press("z", { ctrlKey: true });
    await until(() => !!box.querySelector('[data-node="note"]'), "the note back");
    expect(back.get("keys-undo").nodes.map((n) => n.id)).toEqual(["note"]);
  });
});
