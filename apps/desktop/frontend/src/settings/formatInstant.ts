// An instant the back end or a tool wrote, in the user's local time; text
// that is not one is shown as it came.
export function formatInstant(text: string): string {
  const d = new Date(text);
  return Number.isNaN(d.getTime()) ? text : d.toLocaleString("zh-CN", { hour12: false });
}
