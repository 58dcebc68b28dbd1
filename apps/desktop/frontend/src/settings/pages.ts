// The pages of the settings screen, in the order its list shows them.
import type { ComponentType } from "react";
import { ExtensionPage } from "../extension/ExtensionPage";
import { m } from "../messages";
import { CloudAccountPage } from "./CloudAccount";
import { ProvidersPage } from "./Providers";

export interface SettingsPage {
  id: string;
  label: string;
  component: ComponentType;
}

export const SETTINGS_PAGES: SettingsPage[] = [
  { id: "providers", label: m.providers.page, component: ProvidersPage },
  { id: "cloud", label: m.cloud.page, component: CloudAccountPage },
  { id: "extension", label: m.extension.page, component: ExtensionPage },
];
