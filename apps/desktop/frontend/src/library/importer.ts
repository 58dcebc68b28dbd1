// Imports one file at a time, so the interface can show how far it got and
// which files failed with the back end's own words.
import { BridgeError, invoke, listen, type AssetRecord, EVENT } from "../bridge";

export interface ImportProgress {
  done: number;
  total: number;
  imported: number; // assets answered, new or not
  added: number; // stored as new assets
  existing: number; // answered with an asset the library already held
  failures: { name: string; error: string }[];
  skipped?: string[]; // a folder's files that are no pictures, passed over
  folderCount?: number; // assets a folder import answered
  folder?: boolean; // one folder, whose files are not counted beforehand
  stored?: number; // a running folder import: new assets so far
  finished: boolean;
}

export type ProgressFn = (p: ImportProgress) => void;

export const MEDIA_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "avif", "heic", "mp4", "mov", "webm", "m4v", "mkv"];

// How often a running folder import looks at how many assets it stored.
const FOLDER_POLL_MS = 500;

function text(e: unknown): string {
  return e instanceof BridgeError ? e.message : e instanceof Error ? e.message : String(e);
}

function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

function start(total: number): ImportProgress {
  return { done: 0, total, imported: 0, added: 0, existing: 0, failures: [], finished: false };
}

const countAssets = (): Promise<number | null> => invoke("count_assets", {}).then((n) => n, () => null);

// The answer does not say whether an asset is new. It is new when it was
// made after the import began, was not met before in this import, and the
// library grew by it; an older one was already there.
async function tally(p: ImportProgress) {
  const startedAt = Math.floor(Date.now() / 1000);
  const seen = new Set<string>();
  let count = await countAssets();
  return async (answer: AssetRecord[]) => {
    const after = await countAssets();
    let grew = count == null || after == null ? answer.length : after - count;
    for (const a of answer) {
      const fresh = !seen.has(a.id) && (a.created_at ?? 0) >= startedAt && grew > 0;
      seen.add(a.id);
      if (fresh) {
        p.added++;
        grew--;
      } else p.existing++;
    }
    p.imported += answer.length;
    count = after;
  };
}

export async function importPaths(paths: string[], onProgress: ProgressFn): Promise<ImportProgress> {
  const p = start(paths.length);
  onProgress({ ...p });
  const took = await tally(p);
  for (const path of paths) {
    try {
      await took(await invoke("import_files", { sources: [path] }));
    } catch (e) {
      p.failures.push({ name: baseName(path), error: text(e) });
    }
    p.done++;
    onProgress({ ...p, failures: [...p.failures] });
  }
  p.finished = true;
  onProgress({ ...p, failures: [...p.failures] });
  return p;
}

// The folder's import is one call with no word on its way: while it runs
// the library's count tells how many new assets it stored so far.
export async function importFolder(path: string, onProgress: ProgressFn): Promise<ImportProgress> {
  const p: ImportProgress = { ...start(1), folder: true };
  onProgress({ ...p });
  const before = await countAssets();
  let running = true;
  const poll = async () => {
    while (running) {
      await new Promise((r) => setTimeout(r, FOLDER_POLL_MS));
      const now = running && before != null ? await countAssets() : null;
      if (running && now != null) onProgress({ ...p, stored: Math.max(0, now - before!) });
    }
  };
  void poll();
  // The files that fail are told as they fail; the answer is only a count.
  const stop = listen(EVENT.libraryImportFailed, (f) => {
    if (f.folder !== path) return;
    if (f.skipped) p.skipped = [...(p.skipped ?? []), baseName(f.file)];
    else p.failures.push({ name: baseName(f.file), error: f.error });
    onProgress({ ...p, failures: [...p.failures] });
  });
  try {
    const n = await invoke("import_folder", { path });
    running = false;
    const after = await countAssets();
    p.imported = n;
    p.folderCount = n;
    p.added = before == null || after == null ? n : Math.min(n, Math.max(0, after - before));
    p.existing = n - p.added;
  } catch (e) {
    p.failures.push({ name: baseName(path), error: text(e) });
  } finally {
    stop();
  }
  running = false;
  p.done = 1;
  p.finished = true;
  onProgress({ ...p, failures: [...p.failures] });
  return p;
}

export interface DroppedFile {
  name: string;
  type: string;
  read(): Promise<ArrayBuffer>;
}

function dataUrl(type: string, bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let binary = "";
  const chunk = 0x8000;
  for (let i = 0; i < view.length; i += chunk) binary += String.fromCharCode(...view.subarray(i, i + chunk));
  return `data:${type || "application/octet-stream"};base64,${btoa(binary)}`;
}

// Files dropped from the desktop whose paths the drop does not give: their
// bytes go to the library as image data.
export async function importDroppedFiles(files: DroppedFile[], onProgress: ProgressFn): Promise<ImportProgress> {
  const p = start(files.length);
  onProgress({ ...p });
  const took = await tally(p);
  for (const f of files) {
    try {
      const bytes = await f.read();
      await took([await invoke("import_image_bytes", { dataUrl: dataUrl(f.type, bytes), fileName: f.name, source: "imported" })]);
    } catch (e) {
      p.failures.push({ name: f.name, error: text(e) });
    }
    p.done++;
    onProgress({ ...p, failures: [...p.failures] });
  }
  p.finished = true;
  onProgress({ ...p, failures: [...p.failures] });
  return p;
}

// Paths a drop carries as file:// addresses (text/uri-list), if any.
export function pathsFromUriList(list: string): string[] {
  return list
    .split(/\r?\n/u)
    .map((l) => l.trim())
    .filter((l) => l.startsWith("file://"))
    .map((l) => decodePath(new URL(l).pathname));
}

// A file address's path as text. A name that is not UTF-8 cannot be sent to
// the back end as it is: its bytes read as U+FFFD, so the import fails with
// the back end's words instead of the drop failing silently.
function decodePath(path: string): string {
  try {
    return decodeURIComponent(path);
  } catch {
    // An address's path is ASCII: every other byte is written as %XX.
    const bytes = [...path.matchAll(/%([0-9A-Fa-f]{2})|./gsu)].map((m) => (m[1] ? parseInt(m[1], 16) : m[0].charCodeAt(0)));
    return new TextDecoder().decode(Uint8Array.from(bytes));
  }
}
