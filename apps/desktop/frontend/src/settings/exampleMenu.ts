// The library's context menu entry that marks the selected images as
// examples of a label.
import { useQueryClient } from "@tanstack/react-query";
import { BridgeError } from "../bridge";
import type { MenuItem } from "../ui/ContextMenu";
import { m } from "../messages";
import { markExamples, useLabels } from "./classification-data";

// The back end takes 1–100 assets a call and says so itself beyond that.
export function useExampleMenu(onError: (text: string) => void): (assetIds: string[]) => MenuItem {
  const labels = useLabels();
  const client = useQueryClient();
  const t = m.prefs.classify;
  const mark = (tagId: string, ids: string[], positive: boolean) =>
    void markExamples(client, tagId, ids, positive).catch((e) => onError(e instanceof BridgeError ? e.message : String(e)));
  return (ids) => {
    const list = labels.data ?? [];
    return {
      label: t.exampleMenu,
      items: list.length
        ? list.flatMap((l) => [
            { label: t.positive(l.name), action: () => mark(l.id, ids, true) },
            { label: t.negative(l.name), action: () => mark(l.id, ids, false) },
          ])
        : [{ label: t.noLabelsMenu, disabled: true }],
    };
  };
}
