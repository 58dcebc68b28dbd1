// The canvas's keys, listed from the same actions that the keys run.
import { m } from "../../messages";
import { Modal } from "../../ui/Modal";
import { keyLabel, type Action } from "./actions";

export function HelpSheet(props: { actions: Action[]; onClose(): void }) {
  const sections = ["edit", "view", "help"] as const;
  return (
    <Modal title={m.canvas.helpTitle} onClose={props.onClose}>
      <div className="canvas-help" data-canvas-help>
        {sections.map((s) => (
          <section key={s}>
            <h3>{m.canvas.helpSections[s]}</h3>
            <dl>
              {props.actions
                .filter((a) => a.section === s)
                .map((a) => (
                  <div key={a.id} className="row" data-action={a.id}>
                    <dt>{a.label}</dt>
                    <dd>{a.keys.map((k) => <kbd key={k}>{keyLabel(k)}</kbd>)}</dd>
                  </div>
                ))}
            </dl>
          </section>
        ))}
      </div>
    </Modal>
  );
}
