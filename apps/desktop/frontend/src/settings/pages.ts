// The pages of the settings screen, in the order its list shows them.
import type { ComponentType } from "react";
import { ExtensionPage } from "../extension/ExtensionPage";
import { m } from "../messages";

export interface SettingsPage {
  id: string;
  label: string;
  component: ComponentType;
}

export const SETTINGS_PAGES: SettingsPage[] = [
  { id: "extension", label: m.extension.page, component: ExtensionPage },
];
