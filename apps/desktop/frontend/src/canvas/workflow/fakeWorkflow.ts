// A back end for tests that keeps one project's workflow and the template
// library with the revision rules of the real commands.
import { FakeHost } from "../../bridge/fake";
import { EMPTY_WORKFLOW, type TemplateDocument, type WorkflowDocument } from "./model";

export const STALE_WORKFLOW = "工作流已被其他窗口修改，请重新打开项目";
export const STALE_TEMPLATE = "模板已被修改，请重新打开模板库";
export const GONE_TEMPLATE = "模板已被修改或移除，请刷新模板库";

export class WorkflowBackEnd {
  readonly host = new FakeHost();
  workflows = new Map<string, { revision: number; document: WorkflowDocument }>();
  templates = new Map<string, TemplateDocument>();
  exported = new Map<string, unknown>();
  // Refuses the next save's document with this text, like the validation.
  refuseNext: string | null = null;
  savePath: string | null = null;

  constructor() {
    const h = this.host;
    h.on("canvas_workflow_get", ({ projectId }) => structuredClone(this.workflows.get(projectId as string) ?? { revision: 0, document: EMPTY_WORKFLOW }));
    h.on("canvas_workflow_save", ({ projectId, revision, document }) => {
      if (this.refuseNext) {
        const t = this.refuseNext;
        this.refuseNext = null;
        throw t;
      }
      const cur = this.workflows.get(projectId as string)?.revision ?? 0;
      if (cur !== revision) throw STALE_WORKFLOW;
      this.workflows.set(projectId as string, { revision: cur + 1, document: structuredClone(document) as WorkflowDocument });
      return cur + 1;
    });
    h.on("workflow_templates_list", () => [...this.templates.values()].map((t) => structuredClone(t)));
    h.on("workflow_template_save", ({ document, expectedRevision }) => {
      const t = structuredClone(document) as TemplateDocument;
      if (t.revision !== expectedRevision) throw "流程模板格式无效或包含不支持的字段";
      if ((this.templates.get(t.id)?.revision ?? 0) !== expectedRevision) throw STALE_TEMPLATE;
      const stored = { ...t, revision: (expectedRevision as number) + 1 };
      this.templates.set(t.id, stored);
      return structuredClone(stored);
    });
    h.on("workflow_template_delete", ({ id, expectedRevision }) => {
      if (this.templates.get(id as string)?.revision !== expectedRevision) throw GONE_TEMPLATE;
      this.templates.delete(id as string);
      return null;
    });
    h.on("workflow_template_export", ({ id, path }) => {
      if (!/\.json$/i.test(path as string)) throw "请选择 .json 流程文件";
      this.exported.set(path as string, structuredClone(this.templates.get(id as string)));
      return null;
    });
    h.on("shell.dialog.save", () => this.savePath);
  }

  // Another window's save.
  saveElsewhere(projectId: string, document: WorkflowDocument): void {
    const cur = this.workflows.get(projectId)?.revision ?? 0;
    this.workflows.set(projectId, { revision: cur + 1, document });
  }
}
