// Imports one file at a time, so the interface can show how far it got and
// which files failed with the back end's own words.
import { BridgeError, invoke, type AssetRecord } from "../bridge";

export interface ImportProgress {
  done: number;
  total: number;
  imported: number;
  failures: { name: string; error: string }[];
  folderCount?: number; // assets a folder import answered
  finished: boolean;
}

export type ProgressFn = (p: ImportProgress) => void;

export const MEDIA_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff", "avif", "heic", "mp4", "mov", "webm", "m4v", "mkv"];

function text(e: unknown): string {
  return e instanceof BridgeError ? e.message : e instanceof Error ? e.message : String(e);
}

function baseName(path: string): string {
  const i = path.lastIndexOf("/");
  return i < 0 ? path : path.slice(i + 1);
}

export async function importPaths(paths: string[], onProgress: ProgressFn): Promise<ImportProgress> {
  const p: ImportProgress = { done: 0, total: paths.length, imported: 0, failures: [], finished: false };
  onProgress({ ...p });
  for (const path of paths) {
    try {
      const answer: AssetRecord[] = await invoke("import_files", { sources: [path] });
      p.imported += answer.length;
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

export async function importFolder(path: string, onProgress: ProgressFn): Promise<ImportProgress> {
  const p: ImportProgress = { done: 0, total: 1, imported: 0, failures: [], finished: false };
  onProgress({ ...p });
  try {
    const n = await invoke("import_folder", { path });
    p.imported = n;
    p.folderCount = n;
  } catch (e) {
    p.failures.push({ name: baseName(path), error: text(e) });
  }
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
  const p: ImportProgress = { done: 0, total: files.length, imported: 0, failures: [], finished: false };
  onProgress({ ...p });
  for (const f of files) {
    try {
      const bytes = await f.read();
      await invoke("import_image_bytes", { dataUrl: dataUrl(f.type, bytes), fileName: f.name, source: "imported" });
      p.imported++;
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
    .map((l) => {
      const u = new URL(l);
      return decodeURIComponent(u.pathname);
    });
}
