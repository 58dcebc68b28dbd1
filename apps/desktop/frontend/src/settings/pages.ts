// The pages of the settings screen, in the order its list shows them.
import type { ComponentType } from "react";
import { ShortcutSettings } from "../capture/ShortcutSettings";
import { m } from "../messages";

export interface SettingsPage {
  id: string;
  label: string;
  component: ComponentType;
}

export const SETTINGS_PAGES: SettingsPage[] = [
  { id: "capture", label: m.capture.settingsPage, component: ShortcutSettings },
];
