// A run record for the tests, changed where a case needs it.
import type { RunRecord } from "./model";

export function record(patch: Partial<RunRecord> = {}): RunRecord {
  return {
    runId: "run-1",
    conversationId: "conv-1",
    skillId: "lumenarch-unified-agent",
    status: "running",
    intentPrompt: "画海报",
    referenceAssetIds: [],
    projectId: "P",
    threadId: "T",
    creativeLaunchId: "L",
    snapshot: {},
    feedbackAction: null,
    finalAssetId: null,
    createdAt: 100,
    updatedAt: 100,
    ...patch,
  };
}
