// The screens of the main window, in the order the rail shows them. A screen
// owns every address that starts with its prefix ("#/library", "#/projects/…").
import { lazy, type ComponentType } from "react";
import { Library } from "../library/Library";
import { m } from "../messages";

// Screens other than the library load when first opened, so the window's
// first paint waits only for what it shows.
const Projects = lazy(() => import("../projects/Projects").then((x) => ({ default: x.Projects })));
const Profiles = lazy(() => import("../profiles/Profiles").then((x) => ({ default: x.Profiles })));
const Layers = lazy(() => import("../layers/Layers").then((x) => ({ default: x.Layers })));
const Browse = lazy(() => import("../browse/Browse").then((x) => ({ default: x.Browse })));
const Agents = lazy(() => import("../agents/Agents").then((x) => ({ default: x.Agents })));
const Prompts = lazy(() => import("../prompts/Prompts").then((x) => ({ default: x.Prompts })));
const Presets = lazy(() => import("../presets/Presets").then((x) => ({ default: x.Presets })));
const Settings = lazy(() => import("../settings/Settings").then((x) => ({ default: x.Settings })));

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
  { id: "agents", prefix: "#/agents", label: m.agents.screen, glyph: "✦", component: Agents },
  { id: "prompts", prefix: "#/prompts", label: m.prompts.screen, glyph: "❝", component: Prompts },
  { id: "presets", prefix: "#/presets", label: m.presets.screen, glyph: "☰", component: Presets },
  { id: "settings", prefix: "#/settings", label: m.shell.settings, glyph: "⚙", component: Settings },
];

export function screenFor(hash: string): Screen {
  return SCREENS.find((s) => hash === s.prefix || hash.startsWith(s.prefix + "/") || hash.startsWith(s.prefix + "?")) ?? SCREENS[0];
}
