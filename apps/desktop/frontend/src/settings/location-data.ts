// The library location page's calls and query keys: the folder in use, the
// choice of another and the restart onto it.
import { useQuery } from "@tanstack/react-query";
import { invoke, openDialog } from "../bridge";

export const locationKeys = {
  root: ["library_root"] as const,
};

export function useLibraryRoot() {
  return useQuery({ queryKey: locationKeys.root, queryFn: () => invoke("library_root") });
}

// The folder picked, or undefined when the dialog was closed.
export async function chooseFolder(title: string): Promise<string | undefined> {
  const [dir] = await openDialog({ title, directory: true });
  return dir || undefined;
}

export async function restartApp(): Promise<void> {
  await invoke("restart_app");
}
