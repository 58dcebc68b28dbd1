// How far a pinned image zooms and how large its window gets.
import type { Size } from "./geometry";

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 4;
// The bar under the picture, and the smallest window that still holds it.
export const BAR_HEIGHT = 40;
const MIN_WINDOW = { w: 180, h: 120 };
// The picture never grows beyond this many logical pixels on a side.
const MAX_SIDE = 8192;
const STEPS = [0.1, 0.15, 0.2, 0.25, 0.33, 0.5, 0.67, 0.75, 1, 1.25, 1.5, 2, 3, 4];

// A zoom within the limits; a huge image may not be blown up past MAX_SIDE.
export function clampZoom(z: number, image: Size): number {
  const side = Math.max(image.w, image.h, 1);
  const top = Math.max(MIN_ZOOM, Math.min(MAX_ZOOM, MAX_SIDE / side));
  return Math.min(top, Math.max(MIN_ZOOM, z));
}

// The next step of the ladder up (dir 1) or down (-1) from `z`.
export function stepZoom(z: number, dir: 1 | -1): number {
  const eps = 1e-6;
  if (dir > 0) return STEPS.find((s) => s > z + eps) ?? MAX_ZOOM;
  return [...STEPS].reverse().find((s) => s < z - eps) ?? MIN_ZOOM;
}

// The window's inner size for the picture at `zoom`, in logical pixels.
export function pinWindowSize(image: Size, zoom: number): { width: number; height: number } {
  return {
    width: Math.max(Math.round(image.w * zoom), MIN_WINDOW.w),
    height: Math.max(Math.round(image.h * zoom) + BAR_HEIGHT, MIN_WINDOW.h),
  };
}
