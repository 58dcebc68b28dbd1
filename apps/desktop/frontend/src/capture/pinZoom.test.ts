import { describe, expect, it } from "vitest";
import { clampZoom, pinWindowSize, stepZoom } from "./pinZoom";

describe("pin zoom", () => {
  const steps: [string, number, 1 | -1, number][] = [
    ["up from 100%", 1, 1, 1.25],
    ["down from 100%", 1, -1, 0.75],
    ["up from between two steps", 0.3125, 1, 0.33],
    ["down from between two steps", 0.3125, -1, 0.25],
    ["no further up than the top", 4, 1, 4],
    ["no further down than the bottom", 0.1, -1, 0.1],
  ];
  for (const [name, z, dir, want] of steps) it(name, () => expect(stepZoom(z, dir)).toBe(want));

  it("keeps a huge image from growing past the largest window side", () => {
    expect(clampZoom(4, { w: 4096, h: 1000 })).toBe(2);
    expect(clampZoom(0.01, { w: 300, h: 200 })).toBe(0.1);
  });

  const sizes: [string, { w: number; h: number }, number, { width: number; height: number }][] = [
    ["the bar is added under the picture", { w: 300, h: 400 }, 1, { width: 300, height: 440 }],
    ["a small picture gets the smallest window", { w: 100, h: 50 }, 1, { width: 180, height: 120 }],
    ["a display's capture at its first zoom", { w: 1920, h: 1080 }, 0.3125, { width: 600, height: 378 }],
  ];
  for (const [name, image, zoom, want] of sizes) it(name, () => expect(pinWindowSize(image, zoom)).toEqual(want));
});
