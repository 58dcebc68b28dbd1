// The front end's own source files, for tests that read the code itself.
import { readdirSync, statSync } from "node:fs";
import { join } from "node:path";

export const SRC = join(__dirname, "..");

// Every .ts and .tsx file under `dir`, generated files and tests left out.
export function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(name) && !/\.(gen|test)\.tsx?$/.test(name) ? [path] : [];
  });
}
