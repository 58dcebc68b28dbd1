// The pages of the settings screen, in the order its list shows them.
import type { ComponentType } from "react";
import { ShortcutSettings } from "../capture/ShortcutSettings";
import { DiagnosticsPage } from "../diagnostics/Diagnostics";
import { ExtensionPage } from "../extension/ExtensionPage";
import { m } from "../messages";
import { CloudAccountPage } from "./CloudAccount";
import { ClassificationPage } from "./pages/Classification";
import { GeneralPage } from "./pages/General";
import { LocationPage } from "./pages/Location";
import { UpdatesPage } from "./pages/Updates";
import { ProvidersPage } from "./Providers";

export interface SettingsPage {
  id: string;
  label: string;
  component: ComponentType;
}

export const SETTINGS_PAGES: SettingsPage[] = [
  { id: "general", label: m.prefs.general.title, component: GeneralPage },
  { id: "location", label: m.prefs.location.title, component: LocationPage },
  { id: "providers", label: m.providers.page, component: ProvidersPage },
  { id: "cloud", label: m.cloud.page, component: CloudAccountPage },
  { id: "classification", label: m.prefs.classify.title, component: ClassificationPage },
  { id: "capture", label: m.capture.settingsPage, component: ShortcutSettings },
  { id: "extension", label: m.extension.page, component: ExtensionPage },
  { id: "updates", label: m.prefs.updates.title, component: UpdatesPage },
  { id: "diagnostics", label: m.diagnostics.title, component: DiagnosticsPage },
];
