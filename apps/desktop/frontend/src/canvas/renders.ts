// Renders of the canvas's own components, counted by name while a
// measurement asks for them (window.__canvasRenders set to an object): a
// view that moves should render none of them.
export function rendered(name: string) {
  const counts = (window as { __canvasRenders?: Record<string, number> }).__canvasRenders;
  if (counts) counts[name] = (counts[name] ?? 0) + 1;
}
