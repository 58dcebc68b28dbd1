// The screens of the main window, in the order the rail shows them. A screen
// owns every address that starts with its prefix ("#/library", "#/projects/…").
import type { ComponentType } from "react";
import { Browse } from "../browse/Browse";
import { Layers } from "../layers/Layers";
import { Library } from "../library/Library";
import { Profiles } from "../profiles/Profiles";
import { m } from "../messages";
import { Projects } from "../projects/Projects";
import { Settings } from "../settings/Settings";

export interface Screen {
  id: string;
  prefix: string;
  label: string;
  glyph: string;
  component: ComponentType;
}

export const SCREENS: Screen[] = [
  { id: "library", prefix: "#/library", label: m.shell.library, glyph: "▦", component: Library },
  { id: "projects", prefix: "#/projects", label: m.projects.rail, glyph: "◇", component: Projects },
  { id: "profiles", prefix: "#/profiles", label: m.profiles.screen, glyph: "◈", component: Profiles },
  { id: "layers", prefix: "#/layers", label: m.layers.screen, glyph: "◫", component: Layers },
  { id: "browse", prefix: "#/browse", label: m.browse.screen, glyph: "◎", component: Browse },
  { id: "settings", prefix: "#/settings", label: m.shell.settings, glyph: "⚙", component: Settings },
];

export function screenFor(hash: string): Screen {
  return SCREENS.find((s) => hash === s.prefix || hash.startsWith(s.prefix + "/") || hash.startsWith(s.prefix + "?")) ?? SCREENS[0];
}
