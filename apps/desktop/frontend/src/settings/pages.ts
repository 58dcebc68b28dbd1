// The pages of the settings screen, in the order its list shows them.
import type { ComponentType } from "react";

export interface SettingsPage {
  id: string;
  label: string;
  component: ComponentType;
}

export const SETTINGS_PAGES: SettingsPage[] = [];
