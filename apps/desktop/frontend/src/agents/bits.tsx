// Small pieces shared by the run list and the run panel.
import { m } from "../messages";
import { toneOf } from "./model";

export function statusLabel(status: string): string {
  return m.agents.status[status] ?? status;
}

export function formatTime(seconds: number): string {
  if (!seconds) return "";
  return new Date(seconds * 1000).toLocaleString("zh-CN", { month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit" });
}

export function StatusBadge(props: { status: string }) {
  return (
    <span className={`ag-status ag-${toneOf(props.status)}`} data-status={props.status}>
      {statusLabel(props.status)}
    </span>
  );
}
