// A web address handed to the desktop's browser. Where none opens, the page
// still shows the address for the user to copy.
import { invokeShell } from "../bridge";

export function openUrl(url: string): void {
  void invokeShell("opener.open", { path: url }).catch(() => undefined);
}
