// The capture calls of the main window: a snip or a pin from the rail, and
// the global shortcuts' settings page.
import { invoke } from "../bridge";
import { pairOf, type Pair } from "./shortcuts";

export type CaptureStart = "screenshot_start" | "screenshot_paste";

export async function startCapture(command: CaptureStart): Promise<void> {
  await invoke(command);
}

// The stored keys, or the defaults where none are stored.
export async function readShortcuts(): Promise<Pair> {
  return pairOf((await invoke("get_settings")).screenshot_shortcuts);
}

// Why the global keys do not work now, or null when they do.
export async function shortcutTrouble(): Promise<string | null> {
  return (await invoke("screenshot_shortcut_status")).error ?? null;
}

// While recording, pressing the old keys must reach the page, so the global
// keys are off.
export async function recordShortcuts(recording: boolean): Promise<void> {
  await invoke("screenshot_record_shortcut", { recording });
}

export async function saveShortcuts(shortcuts: Pair): Promise<void> {
  await invoke("screenshot_set_shortcuts", { shortcuts });
}
