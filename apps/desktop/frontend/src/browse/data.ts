// The source browser's calls to the back end: the view laid over the page,
// its events, the last address kept across visits, and the capture of a
// dropped image.
import { useEffect, useRef } from "react";
import { EVENT, invoke, listen, type AssetRecord, type EventPayloads } from "../bridge";
import { useProjects } from "../library/data";
import { pageStorage } from "../ui/persist";
import type { SourceImage } from "./drop";

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export const SOURCE_EVENTS = {
  status: EVENT.sourceBrowserStatus,
  title: EVENT.sourceBrowserTitle,
  newWindow: EVENT.sourceBrowserNewWindow,
} as const;

export const sourceBrowser = {
  open: (url: string, bounds: Bounds) => invoke("open_source_browser", { url, bounds }),
  navigate: (url: string) => invoke("navigate_source_browser", { url }),
  resize: (bounds: Bounds) => invoke("resize_source_browser", { bounds, visible: true }),
  hide: () => invoke("hide_source_browser"),
  reload: () => invoke("reload_source_browser"),
  stop: () => invoke("stop_source_browser"),
  back: () => invoke("source_browser_back"),
  forward: () => invoke("source_browser_forward"),
};

const LAST_ADDRESS = "lumenarch.browse.address";

export const lastAddress = {
  get: (): string | null => pageStorage()?.getItem(LAST_ADDRESS) ?? null,
  set: (url: string) => pageStorage()?.setItem(LAST_ADDRESS, url),
};

// Downloads the image through the browser's own session and imports it,
// into the project when one is given.
export function captureSourceImage(image: SourceImage, projectId?: string): Promise<AssetRecord> {
  return invoke("capture_source_browser_image", {
    imageUrl: image.imageUrl,
    pageUrl: image.pageUrl,
    projectId: projectId ?? null,
  });
}

// The projects a dropped image may go to.
export const useDropProjects = useProjects;

export interface SourceHandlers {
  status: (s: EventPayloads[typeof SOURCE_EVENTS.status]) => void;
  title: (t: EventPayloads[typeof SOURCE_EVENTS.title]) => void;
  newWindow: (url: EventPayloads[typeof SOURCE_EVENTS.newWindow]) => void;
}

// The page's events for as long as the screen is shown; the view keeps
// reporting while hidden. The latest handlers answer, without listening anew.
export function useSourceEvents(handlers: SourceHandlers) {
  const latest = useRef(handlers);
  latest.current = handlers;
  useEffect(() => {
    const offs = [
      listen(SOURCE_EVENTS.status, (s) => latest.current.status(s)),
      listen(SOURCE_EVENTS.title, (t) => latest.current.title(t)),
      listen(SOURCE_EVENTS.newWindow, (url) => latest.current.newWindow(url)),
    ];
    return () => offs.forEach((off) => off());
  }, []);
}
