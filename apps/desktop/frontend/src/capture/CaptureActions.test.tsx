import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { CaptureActions } from "./CaptureActions";

afterEach(cleanup);

// The rail as the window draws it, its screen changed from outside.
let openScreen: (id: string) => void = () => undefined;
function Rail() {
  const [screen, setScreen] = useState("library");
  openScreen = setScreen;
  return <CaptureActions page={screen} />;
}

describe("the rail's capture buttons", () => {
  it("show a failure with its reason on the screen where it came, not on the next", async () => {
    const host = new FakeHost().on("screenshot_paste", () => {
      throw "剪贴板中没有图片";
    });
    const box = render(<Rail />, { host });
    act(() => box.querySelector<HTMLButtonElement>("[data-action=paste-pin]")!.click());
    const shown = await until(() => box.querySelector("[data-capture-error] span"), "the failure");
    expect(shown.textContent).toBe("剪贴板中没有图片");
    act(() => openScreen("settings"));
    expect(box.querySelector("[data-capture-error]")).toBeNull();
    act(() => openScreen("library"));
    expect(box.querySelector("[data-capture-error]")).toBeNull();
  });
});
