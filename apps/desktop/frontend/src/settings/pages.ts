// The pages of the settings screen, in the order its list shows them.
import type { ComponentType } from "react";
import { m } from "../messages";
import { ClassificationPage } from "./pages/Classification";
import { GeneralPage } from "./pages/General";
import { LocationPage } from "./pages/Location";
import { UpdatesPage } from "./pages/Updates";

export interface SettingsPage {
  id: string;
  label: string;
  component: ComponentType;
}

export const SETTINGS_PAGES: SettingsPage[] = [
  { id: "general", label: m.prefs.general.title, component: GeneralPage },
  { id: "location", label: m.prefs.location.title, component: LocationPage },
  { id: "classification", label: m.prefs.classify.title, component: ClassificationPage },
  { id: "updates", label: m.prefs.updates.title, component: UpdatesPage },
];
