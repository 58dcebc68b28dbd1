// Workflow cards and the local agent panel, added to the canvas through its
// registry.
import "./cards.css";
import { useEffect, useState } from "react";
import { m } from "../../messages";
import type { CanvasContext } from "../Canvas";
import { registerCanvasTool, registerNodeKind, registerNodeRefinement } from "../registry";
import type { CanvasNode } from "../model";
import { AgentPanel } from "./AgentPanel";
import { CARD_TYPE, isCardPayload, type CardSpec } from "./card";
import { NewCardDialog, type CardDraft } from "./NewCard";
import { useAgentModes } from "./data";
import { RERUN_EVENT, WorkflowCardNode } from "./WorkflowCard";

registerNodeRefinement((kind, payload) => (kind === "prompt" && isCardPayload(payload) ? CARD_TYPE : null));
registerNodeKind(CARD_TYPE, WorkflowCardNode);

function AgentTools(props: { ctx: CanvasContext }) {
  const [dialog, setDialog] = useState<{ initial?: CardDraft } | null>(null);
  const [panel, setPanel] = useState(false);
  const modes = useAgentModes();
  // A card asks to be run again: the same task in the same agent session,
  // placed below it.
  useEffect(() => {
    const onRerun = (e: Event) => {
      const { spec, from } = (e as CustomEvent<{ spec: CardSpec; from: CanvasNode }>).detail;
      setDialog({
        initial: {
          instruction: spec.instruction,
          source: spec.source,
          purpose: spec.purpose,
          transport: spec.transport,
          imageProvider: spec.imageProvider ?? "codex",
          isolatedSession: spec.isolatedSession,
          sessionNodeId: spec.sessionNodeId || from.id,
          at: { x: from.x, y: from.y + from.height + 40 },
        },
      });
    };
    window.addEventListener(RERUN_EVENT, onRerun);
    return () => window.removeEventListener(RERUN_EVENT, onRerun);
  }, []);
  return (
    <>
      {modes.qv && <button data-new-agent-card onClick={() => setDialog({})}>{m.agentCards.newCard}</button>}
      <button data-open-agent-panel className={panel ? "active" : ""} onClick={() => setPanel(!panel)}>{m.agentCards.localPanel}</button>
      {dialog && <NewCardDialog ctx={props.ctx} initial={dialog.initial} onClose={() => setDialog(null)} />}
      {panel && <AgentPanel ctx={props.ctx} modes={modes} onClose={() => setPanel(false)} />}
    </>
  );
}

registerCanvasTool("agent-cards", AgentTools);
