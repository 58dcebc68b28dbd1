import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { EXTENSION_EVENTS } from "./data";
import { ExtensionPage } from "./ExtensionPage";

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

  const collector = (over: object) => () => ({ state: "listening", port: 39871, owner: null, error: null, connected: false, ...over });

  it("names the port and its holder when another program took it", async () => {
    const host = new FakeHost()
      .on("extension_status", () => false)
      .on("collector_status", collector({ state: "port_taken", owner: "python3 (pid 4242)", error: "Address already in use" }))
      .on("extension_folder_path", () => FOLDER);
    start(host);
    await until(() => state() === "port-taken", "the refusal");
    expect(box.querySelector(".ext-state")?.textContent).toBe("端口被占用");
    expect(box.querySelector(".ext-status .ext-hint")?.textContent).toContain("端口 39871 已被“python3 (pid 4242)”占用");
    // A later connect event cannot claim a link the port never had.
    act(() => host.emit(EXTENSION_EVENTS.connected));
    expect(state()).toBe("port-taken");
  });

  it.each([
    ["listening", collector({}), "采集服务正在监听 127.0.0.1:39871"],
    ["starting", collector({ state: "starting", port: 0 }), "采集服务正在启动…"],
  ])("tells the collector %s beside the link", async (_name, answer, text) => {
    const host = new FakeHost().on("extension_status", () => false).on("collector_status", answer).on("extension_folder_path", () => FOLDER);
    start(host);
    await until(() => !!box.querySelector(".ext-port"), "the port line");
    expect(state()).toBe("disconnected");
    expect(box.querySelector(".ext-port")?.textContent).toBe(text);
  });

  it("says why the collector is not running, and a silent holder as another program", async () => {
    const host = new FakeHost()
      .on("extension_status", () => false)
      .on("collector_status", collector({ state: "stopped", error: "Permission denied" }))
      .on("extension_folder_path", () => FOLDER);
    start(host);
    await until(() => state() === "stopped", "stopped");
    expect(box.querySelector(".ext-status .ext-hint")?.textContent).toBe("采集服务无法启动：Permission denied");
    cleanup();
    start(new FakeHost().on("extension_status", () => false).on("collector_status", collector({ state: "port_taken" })).on("extension_folder_path", () => FOLDER));
    await until(() => state() === "port-taken", "taken");
    expect(box.querySelector(".ext-status .ext-hint")?.textContent).toContain("端口 39871 已被其他程序占用");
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
