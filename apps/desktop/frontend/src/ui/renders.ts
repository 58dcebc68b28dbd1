// Renders of a screen's components, counted by name while a measurement
// asks for them (the window property the screen names, set to an object);
// nothing is counted otherwise.
export function renderCounter(property: string): (name: string) => void {
  return (name) => {
    const counts = (window as unknown as Record<string, Record<string, number> | undefined>)[property];
    if (counts) counts[name] = (counts[name] ?? 0) + 1;
  };
}
