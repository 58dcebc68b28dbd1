import { act } from "react";
import { afterEach, expect, it } from "vitest";
import { GONE_TEMPLATE, WorkflowBackEnd } from "./fakeWorkflow";
import type { TemplateDocument } from "./model";
import { WorkflowPanel } from "./WorkflowPanel";
import { cleanup, render, until } from "../../test/render";

let box: HTMLDivElement;
afterEach(cleanup);
const button = (text: string, within: ParentNode = box) => [...within.querySelectorAll("button")].find((b) => b.textContent?.trim() === text);
const click = (el: Element | null | undefined) => act(() => (el as HTMLElement).click());

const template = (id: string, revision: number): TemplateDocument => ({
  format: "lumenarch-workflow-template", schemaVersion: 1, id, name: `模板 ${id}`, revision, description: "",
  plan: { summary: "s", nodes: [{ id: "a", kind: "agent" }, { id: "b", kind: "generation" }], edges: [{ from: "a", output: "text", to: "b", input: "text" }] },
  inputs: [], parameters: [], outputs: [{ id: "o", label: "图", node: "b", port: "image" }],
});

function open(be: WorkflowBackEnd) {
  box = render(<WorkflowPanel projectId="p" onClose={() => {}} />, { host: be.host });
}

it("tells of another window's save, shows the fresh revision and saves the user's version on it when asked", async () => {
  const be = new WorkflowBackEnd();
  open(be);
  await click(await until(() => button("添加节点"), "the panel"));
  be.saveElsewhere("p", { schema_version: 1, nodes: [] });
  await click(box.querySelector("[data-wf-save]"));
  const conflict = await until(() => box.querySelector("[data-wf-conflict]"), "the conflict");
  expect(box.querySelector("[data-wf-notice]")?.textContent).toContain("工作流已被其他窗口修改");
  expect(box.querySelector("[data-workflow-panel]")?.getAttribute("data-revision")).toBe("1");
  expect(box.querySelectorAll("[data-wf-node]")).toHaveLength(1);
  await click(button("用我的版本保存", conflict));
  await until(() => be.workflows.get("p")?.revision === 2, "the second save");
  expect(be.workflows.get("p")!.document.nodes).toHaveLength(1);
  await until(() => !box.querySelector("[data-wf-conflict]"), "the conflict resolved");
});

it("a delete on a stale revision says so and shows the library as it now is", async () => {
  const be = new WorkflowBackEnd();
  be.templates.set("t1", template("t1", 1));
  open(be);
  await click(await until(() => box.querySelector('[data-template="t1"] [data-wf-delete]'), "the template"));
  // Meanwhile another window saved it again.
  be.templates.set("t1", template("t1", 2));
  await click(box.querySelector("[data-wf-confirm-delete]"));
  await until(() => box.querySelector('[data-template="t1"]')?.getAttribute("data-template-revision") === "2", "the list re-read");
  expect(box.querySelector("[data-wf-notice]")?.textContent).toContain(GONE_TEMPLATE);
  expect(be.host.callsOf("workflow_template_delete").map((c) => c.args)).toEqual([{ id: "t1", expectedRevision: 1 }]);
  // With the fresh revision it goes.
  await click(box.querySelector('[data-template="t1"] [data-wf-delete]'));
  await click(box.querySelector("[data-wf-confirm-delete]"));
  await until(() => !box.querySelector('[data-template="t1"]'), "the template gone");
});

it("exports through the save dialog, and a cancelled dialog writes nothing", async () => {
  const be = new WorkflowBackEnd();
  be.templates.set("t1", template("t1", 1));
  open(be);
  const exp = await until(() => box.querySelector('[data-template="t1"] [data-wf-export]'), "the template");
  await click(exp);
  await until(() => be.host.callsOf("shell.dialog.save").length === 1, "the dialog");
  expect(be.host.callsOf("workflow_template_export")).toHaveLength(0);
  be.savePath = "/home/u/模板.json";
  await click(exp);
  await until(() => be.exported.has("/home/u/模板.json"), "the export");
  expect(be.host.callsOf("shell.dialog.save")[1].args).toMatchObject({ options: { defaultPath: "模板 t1.json" } });
  await until(() => box.querySelector("[data-wf-notice]")?.textContent?.includes("/home/u/模板.json"), "the notice");
});

it("names an applied template's nodes by their kinds, never by their ids", async () => {
  const be = new WorkflowBackEnd();
  be.templates.set("tpl-mxrwseck-1", template("tpl-mxrwseck-1", 1));
  be.workflows.set("p", { revision: 1, document: { schema_version: 1, nodes: [] } });
  open(be);
  await click(await until(() => box.querySelector<HTMLButtonElement>('[data-template="tpl-mxrwseck-1"] [data-wf-apply]:not(:disabled)'), "the template"));
  await until(() => box.querySelectorAll("[data-wf-node]").length === 2, "the applied nodes");
  const panel = box.querySelector("[data-workflow-panel]")!;
  expect([...panel.querySelectorAll(".wf-node strong")].map((s) => s.textContent)).toEqual(["Agent 1", "生成 1"]);
  // The generation's text comes from the agent, named as the agent is.
  expect(panel.querySelector('[data-kind="generation"] [data-port="text"] .chip')?.textContent).toBe("Agent 1×");
  for (const row of panel.querySelectorAll("[data-wf-node]")) expect(row.textContent).not.toContain("tpl-");
});
