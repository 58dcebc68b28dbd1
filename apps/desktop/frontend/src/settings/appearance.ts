// The appearance the settings record asks for, on the whole page. Until the
// record is read the page follows the system.
import { useQuery } from "@tanstack/react-query";
import { useEffect } from "react";
import { bridgeSettingsIO, SETTINGS_QUERY } from "./form";

export function applyTheme(theme: string | undefined, root: HTMLElement = document.documentElement): void {
  if (theme === "light" || theme === "dark") root.dataset.theme = theme;
  else delete root.dataset.theme;
}

export function useAppearance(): void {
  const settings = useQuery({ queryKey: SETTINGS_QUERY, queryFn: () => bridgeSettingsIO.read() });
  const theme = settings.data?.theme;
  useEffect(() => applyTheme(theme), [theme]);
}
