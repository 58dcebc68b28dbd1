// A stored value as the interface names it; a value it has no name for is
// shown as stored.
export function stored(labels: Readonly<Record<string, string>>, value: string): string {
  return Object.prototype.hasOwnProperty.call(labels, value) ? labels[value] : value;
}
