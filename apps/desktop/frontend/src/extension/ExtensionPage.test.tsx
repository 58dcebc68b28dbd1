import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { EXTENSION_EVENTS, ExtensionPage } from "./ExtensionPage";

let box: HTMLDivElement;

afterEach(cleanup);

function start(host: FakeHost) {
  box = render(<ExtensionPage />, { host });
}

const state = () => box.querySelector<HTMLElement>(".ext-status")?.dataset.state;
const FOLDER = "/usr/share/lumenarch/extension";

describe("extension page", () => {
  it("follows the connect and disconnect events after the first answer", async () => {
    const host = new FakeHost().on("extension_status", () => false).on("extension_folder_path", () => FOLDER);
    start(host);
    await until(() => state() === "disconnected", "the first status");
    expect(box.querySelector(".ext-state")?.textContent).toBe("未连接");
    act(() => host.emit(EXTENSION_EVENTS.connected));
    await until(() => state() === "connected", "connected");
    expect(box.querySelector(".ext-state")?.textContent).toBe("已连接");
    act(() => host.emit(EXTENSION_EVENTS.disconnected));
    await until(() => state() === "disconnected", "disconnected again");
  });

  it("shows the folder and reveals it through the back end; a refusal is shown as given", async () => {
    const host = new FakeHost()
      .on("extension_status", () => true)
      .on("extension_folder_path", () => FOLDER)
      .on("reveal_path_in_explorer", () => {
        throw "not found: 文件不存在";
      });
    start(host);
    await until(() => box.querySelector<HTMLInputElement>(".ext-path")?.value === FOLDER, "the folder");
    await act(async () => box.querySelector<HTMLButtonElement>(".ext-reveal")!.click());
    expect(host.callsOf("reveal_path_in_explorer").map((c) => c.args)).toEqual([{ path: FOLDER }]);
    await until(() => !!box.querySelector(".ext-error"), "the error");
    expect(box.querySelector(".ext-error")?.textContent).toBe("无法显示文件夹：not found: 文件不存在");
  });

  it("says why the folder is unknown", async () => {
    const host = new FakeHost()
      .on("extension_status", () => false)
      .on("extension_folder_path", () => {
        throw "解析 resource_dir 失败: no such file";
      });
    start(host);
    await until(() => !!box.querySelector(".ext-error"), "the error");
    expect(box.querySelector(".ext-error")?.textContent).toBe("无法得到扩展文件夹：解析 resource_dir 失败: no such file");
    expect(box.querySelector(".ext-reveal")).toBeNull();
  });

  it("shows the four guide images", async () => {
    start(new FakeHost().on("extension_status", () => true).on("extension_folder_path", () => FOLDER));
    const srcs = [...box.querySelectorAll<HTMLImageElement>("img.ext-guide")].map((i) => i.getAttribute("src")!.split("/").pop());
    expect(srcs).toEqual(["guide-steps.png", "guide-developer-mode.gif", "guide-load-unpacked.gif", "guide-collect.gif"]);
  });
});
