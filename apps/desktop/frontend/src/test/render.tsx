// What the screens' unit tests share: the screen drawn into a box of the
// document with a fake host and a query client of its own, taken down after
// the test, and a wait for what the screen should come to show.
import { QueryClient, QueryClientProvider } from "@tanstack/react-query";
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { useHost } from "../bridge";
import { useEventTable } from "../bridge/events";
import type { Host } from "../bridge/host";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let drawn: { root: Root; box: HTMLDivElement }[] = [];

// Queries fail at once instead of being tried again.
export const newClient = () => new QueryClient({ defaultOptions: { queries: { retry: false } } });

export interface RenderOptions {
  host?: Host;
  client?: QueryClient;
  // The box's own style, e.g. a size for a screen that measures itself.
  style?: Partial<CSSStyleDeclaration>;
}

// What the app's root does for every screen: the shared queries follow
// their events.
function AppRoot(props: { children: ReactNode }) {
  useEventTable();
  return <>{props.children}</>;
}

// Draws `node` (inside a query client, under the app's root) with `host`
// as the bridge; the box it is drawn in.
export function render(node: ReactNode, { host, client = newClient(), style }: RenderOptions = {}): HTMLDivElement {
  if (host) useHost(host);
  const box = document.createElement("div");
  Object.assign(box.style, style);
  document.body.append(box);
  const root = createRoot(box);
  drawn.push({ root, box });
  act(() => root.render(<QueryClientProvider client={client}>{host ? <AppRoot>{node}</AppRoot> : node}</QueryClientProvider>));
  return box;
}

// Takes down what render() drew, as a user leaves the screen; the host stays.
export function unmount(): void {
  for (const { root, box } of drawn) {
    act(() => root.unmount());
    box.remove();
  }
  drawn = [];
}

// Takes down what render() drew and the host; for afterEach.
export function cleanup(): void {
  unmount();
  useHost(null);
}

// Waits for `check` to give a value, letting React work between the looks;
// the bound only ends a test that would hang.
export async function until<T>(check: () => T, what: string): Promise<NonNullable<T>> {
  for (let i = 0; i < 500; i++) {
    const v = check();
    if (v) return v as NonNullable<T>;
    await act(async () => new Promise((r) => setTimeout(r, 10)));
  }
  throw new Error(`never happened: ${what}; page: ${document.body.textContent}`);
}

// Types `value` into a field the way React hears it: through the element's
// own value setter (React ignores a plain assignment), then an input event.
export function typeInto(field: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
