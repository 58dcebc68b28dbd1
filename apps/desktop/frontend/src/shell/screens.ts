// The screens of the main window, in the order the rail shows them. A screen
// owns every address that starts with its prefix ("#/library", "#/projects/…").
import type { ComponentType } from "react";
import { Library } from "../library/Library";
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
  { id: "settings", prefix: "#/settings", label: m.shell.settings, glyph: "⚙", component: Settings },
];

export function screenFor(hash: string): Screen {
  return SCREENS.find((s) => hash === s.prefix || hash.startsWith(s.prefix + "/") || hash.startsWith(s.prefix + "?")) ?? SCREENS[0];
}
