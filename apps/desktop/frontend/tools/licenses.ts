import { existsSync, readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

// The notices of the packages bundled into the pages. Which packages: the ones
// a chunk holds modules of; what they are: the lock file's entry (version,
// licence) and the licence file the package ships. Two files come out:
// `copyright`, Debian copyright paragraphs the package's copyright file
// appends, and beside each chunk its `.LICENSE.txt` with the licence comments
// the minifier drops.

interface LockEntry {
  version?: string;
  license?: string;
  dev?: boolean;
}

export interface BundledPackage {
  name: string;
  version: string;
  license: string;
  copyright: string[];
  text: string;
}

const licenceFile = /^(licen[cs]e|copying)(\.(md|txt))?$/i;
const blockComment = /\/\*[\s\S]*?\*\//g;
// A licence comment: `/*! ... */`, or a block comment naming @license or @preserve.
export function licenceComments(source: string): string[] {
  return (source.match(blockComment) ?? []).filter((c) => c.startsWith("/*!") || /@(license|preserve)\b/.test(c));
}

/** The package a module id belongs to, or undefined for the program's own. */
export function packageOf(id: string): string | undefined {
  const at = id.lastIndexOf("/node_modules/");
  if (at < 0) return undefined;
  const parts = id.slice(at + "/node_modules/".length).split("/");
  return parts[0].startsWith("@") ? `${parts[0]}/${parts[1]}` : parts[0];
}

/** The copyright lines of a licence text, one per holder as the text gives them. */
export function copyrightLines(text: string): string[] {
  const lines = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => /^(\(c\)|©|copyright\b)/i.test(l) && !/^copyright (notice|holders?)\b/i.test(l))
    .map((l) => l.replace(/^copyright\s*(\(c\)|©)?\s*/i, "").replace(/^(\(c\)|©)\s*/i, "").trim())
    .filter((l) => l.length > 0);
  return [...new Set(lines)];
}

/** Debian's spelling of an SPDX expression: `(MIT AND Zlib)` is `MIT and Zlib`. */
export function debianLicence(spdx: string): string {
  return spdx
    .replace(/^\((.*)\)$/, "$1")
    .replace(/\bAND\b/g, "and")
    .replace(/\bOR\b/g, "or");
}

/** A text as the lines of a copyright field: indented, an empty line a lone dot. */
function indented(text: string): string {
  return text
    .trim()
    .split(/\r?\n/)
    .map((l) => (l.trim() === "" ? " ." : ` ${l.trimEnd()}`))
    .join("\n");
}

export function copyrightParagraphs(packages: BundledPackage[], root: string): string {
  return packages
    .map((p) => {
      const holders = p.copyright.length > 0 ? p.copyright : [`the authors of ${p.name}`];
      return [
        `Files: ${root}/${p.name}/*`,
        `Comment: ${p.name} ${p.version}, bundled into the program's pages`,
        `Copyright: ${holders[0]}`,
        ...holders.slice(1).map((h) => ` ${h}`),
        `License: ${debianLicence(p.license)}`,
        indented(p.text),
      ].join("\n");
    })
    .join("\n\n");
}

function readLicence(dir: string): string {
  const file = existsSync(dir) ? readdirSync(dir).find((f) => licenceFile.test(f)) : undefined;
  return file ? readFileSync(join(dir, file), "utf8") : "";
}

export function bundledLicences(frontendDir: string, copyrightRoot: string): Plugin {
  const lock = JSON.parse(readFileSync(join(frontendDir, "package-lock.json"), "utf8")) as {
    packages: Record<string, LockEntry>;
  };
  return {
    name: "lumenarch-bundled-licences",
    apply: "build",
    generateBundle(_options, bundle) {
      const used = new Map<string, BundledPackage>();
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== "chunk") continue;
        const comments = new Set<string>();
        for (const id of Object.keys(chunk.modules)) {
          const name = packageOf(id);
          if (!name) continue;
          const path = id.replace(/^\0/, "").replace(/\?.*$/, "");
          if (existsSync(path)) {
            for (const c of licenceComments(readFileSync(path, "utf8"))) comments.add(c);
          }
          if (used.has(name)) continue;
          const entry = lock.packages[`node_modules/${name}`];
          if (!entry || entry.dev) {
            this.error(`${name} is bundled but is not a dependency in package-lock.json`);
          }
          if (!entry.license) this.error(`package-lock.json names no licence for ${name}`);
          const text = readLicence(join(frontendDir, "node_modules", name));
          if (!text) this.error(`${name} ships no licence file`);
          used.set(name, {
            name,
            version: entry.version ?? "",
            license: entry.license,
            copyright: copyrightLines(text),
            text,
          });
        }
        if (comments.size > 0) {
          this.emitFile({
            type: "asset",
            fileName: `${chunk.fileName}.LICENSE.txt`,
            source: [...comments].join("\n\n") + "\n",
          });
        }
      }
      const packages = [...used.values()].sort((a, b) => a.name.localeCompare(b.name));
      this.emitFile({ type: "asset", fileName: "copyright", source: copyrightParagraphs(packages, copyrightRoot) + "\n" });
    },
  };
}
