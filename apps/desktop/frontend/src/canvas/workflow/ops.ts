// The workflow and template commands, with what each refusal means for the
// page: a stale revision re-reads and keeps the user's version; a document
// the back end refuses keeps the edit and shows the back end's text.
import { BridgeError, invoke } from "../../bridge";
import {
  applyTemplate,
  asTemplates,
  asWorkflow,
  conflicted,
  opened,
  saved,
  type StoredWorkflow,
  type TemplateDocument,
  type WorkflowState,
} from "./model";

export async function readWorkflow(projectId: string): Promise<StoredWorkflow> {
  const w = await invoke("canvas_workflow_get", { projectId });
  return { revision: w.revision, document: asWorkflow(w.document) };
}

export type SaveOutcome =
  | { kind: "saved"; state: WorkflowState }
  | { kind: "conflict"; state: WorkflowState; error: string }
  | { kind: "refused"; state: WorkflowState; error: string };


// Saves the draft on the revision last read. Whether a refusal was a stale
// revision is told by the stored revision, not by the message's wording.
export async function saveWorkflow(projectId: string, s: WorkflowState, revision = s.revision): Promise<SaveOutcome> {
  const doc = s.draft;
  try {
    const next = await invoke("canvas_workflow_save", { projectId, revision, document: doc });
    return { kind: "saved", state: saved({ ...s, draft: doc }, next, doc) };
  } catch (e) {
    if (!(e instanceof BridgeError)) throw e;
    let fresh: StoredWorkflow;
    try {
      fresh = await readWorkflow(projectId);
    } catch {
      return { kind: "refused", state: s, error: e.message };
    }
    if (fresh.revision !== revision) return { kind: "conflict", state: conflicted(s, fresh), error: e.message };
    return { kind: "refused", state: s, error: e.message };
  }
}

// After a conflict the user may put their version over the fresh one: it is
// sent on the revision just read.
export function keepMine(projectId: string, s: WorkflowState): Promise<SaveOutcome> {
  return saveWorkflow(projectId, { ...s, conflict: false }, s.revision);
}

export async function listTemplates(): Promise<TemplateDocument[]> {
  return asTemplates(await invoke("workflow_templates_list"));
}

export async function saveTemplate(t: TemplateDocument): Promise<TemplateDocument> {
  // The back end answers the stored document with its new revision.
  const [saved] = asTemplates([await invoke("workflow_template_save", { document: t, expectedRevision: t.revision })]);
  if (!saved) throw new BridgeError("workflow_template_save", "workflow_template_save answered no template");
  return saved;
}

export async function deleteTemplate(t: TemplateDocument): Promise<void> {
  await invoke("workflow_template_delete", { id: t.id, expectedRevision: t.revision });
}

export async function exportTemplate(t: TemplateDocument, path: string): Promise<void> {
  await invoke("workflow_template_export", { id: t.id, path });
}

// Applying a template is a save of the project's workflow with the plan
// added; it goes through the same revision rule as any edit.
export async function applyToProject(projectId: string, s: WorkflowState, t: TemplateDocument): Promise<SaveOutcome> {
  return saveWorkflow(projectId, { ...s, draft: applyTemplate(s.draft, t) });
}

export { opened };
