import { useEffect, useLayoutEffect, useRef, useState } from "react";

export interface MenuItem {
  label: string;
  action?: () => void;
  items?: MenuItem[]; // a submenu
  danger?: boolean;
  disabled?: boolean;
  // The key that does the same, shown beside the label.
  hint?: string;
}

export function ContextMenu(props: { x: number; y: number; items: MenuItem[]; onClose(): void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: props.x, y: props.y });
  const [open, setOpen] = useState<number | null>(null);
  useLayoutEffect(() => {
    const r = ref.current?.getBoundingClientRect();
    if (!r) return;
    setPos({ x: Math.min(props.x, window.innerWidth - r.width - 4), y: Math.min(props.y, window.innerHeight - r.height - 4) });
  }, [props.x, props.y]);
  useEffect(() => {
    const close = (e: Event) => {
      if (ref.current && e.target instanceof Node && ref.current.contains(e.target)) return;
      props.onClose();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && props.onClose();
    window.addEventListener("mousedown", close, true);
    window.addEventListener("keydown", key, true);
    window.addEventListener("blur", props.onClose);
    return () => {
      window.removeEventListener("mousedown", close, true);
      window.removeEventListener("keydown", key, true);
      window.removeEventListener("blur", props.onClose);
    };
  }, [props.onClose]);
  return (
    <div ref={ref} className="menu" role="menu" style={{ left: pos.x, top: pos.y }}>
      {props.items.map((item, i) => (
        <div
          key={i}
          role="menuitem"
          aria-disabled={item.disabled}
          className={"menu-item" + (item.danger ? " danger" : "") + (item.disabled ? " disabled" : "")}
          onMouseEnter={() => setOpen(item.items ? i : null)}
          onClick={() => {
            if (item.disabled || item.items) return;
            props.onClose();
            item.action?.();
          }}
        >
          {item.label}
          {item.hint && <span className="hint">{item.hint}</span>}
          {item.items && <span className="more">›</span>}
          {item.items && open === i && (
            <div className="menu submenu">
              {item.items.map((sub, j) => (
                <div
                  key={j}
                  role="menuitem"
                  className={"menu-item" + (sub.disabled ? " disabled" : "")}
                  onClick={(e) => {
                    e.stopPropagation();
                    if (sub.disabled) return;
                    props.onClose();
                    sub.action?.();
                  }}
                >
                  {sub.label}
                </div>
              ))}
            </div>
          )}
        </div>
      ))}
    </div>
  );
}
