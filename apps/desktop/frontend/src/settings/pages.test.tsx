import { QueryClient } from "@tanstack/react-query";
import { act, type ComponentType } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, unmount, typeInto, until } from "../test/render";
import { CloudAccountPage } from "./CloudAccount";
import { ProvidersPage } from "./Providers";
import { resetMachines } from "./store";
import { defaults } from "./testRecord";
import type { SettingsRecord } from "./form";

let box: HTMLDivElement;

afterEach(() => {
  cleanup();
  resetMachines();
});

const newClient = () => new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });

// The program keeps one query client for its whole life; a test that leaves
// and reopens a page passes the same one.
function show(host: FakeHost, Page: ComponentType, client = newClient()) {
  box = render(<Page />, { host, client });
}

const $ = <T extends Element = HTMLElement>(s: string) => box.querySelector<T>(s);
const click = (s: string) => act(() => $(s)!.dispatchEvent(new MouseEvent("click", { bubbles: true })));
const text = (s: string) => $(s)?.textContent ?? "";

// A command whose answer the test gives later.
function deferred<T = unknown>() {
  let resolve!: (v: T) => void, reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

const NO_CODEX = "未检测到 codex CLI（点「一键安装」自动下载独立版，无需 Node.js）";
const NO_LOGIN = "Lumenarch 的 Codex 未登录，请在设置中登录";

function providersHost() {
  const host = new FakeHost();
  let codex = { ok: false, reason: NO_CODEX };
  host.on("codex_health", () => codex);
  host.on("dreamina_health", () => ({ ok: false, reason: "Lumenarch 的即梦未登录，请在设置中登录" }));
  return { host, setCodex: (s: typeof codex) => (codex = s) };
}

describe("the generation providers page", () => {
  it("keeps the Dreamina image model as typed and brings back its default", async () => {
    const { host } = providersHost();
    let stored: SettingsRecord = { ...defaults(), dreamina_model_version: "4.1" };
    host.on("get_settings", () => stored);
    host.on("update_settings", (a) => ((stored = a.settings as SettingsRecord), null));
    show(host, ProvidersPage);
    const field = await until(() => $<HTMLInputElement>("[data-key=dreamina_model_version] input"), "the model field");
    expect(field.value).toBe("4.1");
    const restore = [...box.querySelectorAll<HTMLButtonElement>("[data-key=dreamina_model_version] button")];
    expect(restore.map((b) => b.textContent)).toEqual(["恢复默认"]);
    await act(async () => restore[0].click());
    await until(() => stored.dreamina_model_version === "5.0Pro", "the default stored");
    // Only the one key changes.
    expect({ ...stored, dreamina_model_version: "4.1" }).toEqual({ ...defaults(), dreamina_model_version: "4.1" });
  });

  it("installs Codex with its progress to the end, then shows it needs a sign-in", async () => {
    const { host, setCodex } = providersHost();
    const install = deferred();
    host.on("codex_install", () => install.promise);
    show(host, ProvidersPage);
    await until(() => $("[data-provider=codex] [data-health=notInstalled]") !== null, "codex missing");
    expect(text("[data-provider=codex] .reason")).toBe(NO_CODEX);

    click("[data-provider=codex] [data-action=install]");
    await until(() => $("[data-provider=codex] [data-setup=running]") !== null, "install running");
    act(() => {
      host.emit("codex://setup-progress", { stage: "install", line: "正在获取最新版本…", percent: null });
      host.emit("codex://setup-progress", { stage: "install", line: "下载中 42%（1/3 MB）", percent: 42 });
    });
    expect($<HTMLProgressElement>("[data-provider=codex] progress")!.value).toBe(42);
    expect(text("[data-provider=codex] .setup-line")).toBe("下载中 42%（1/3 MB）");
    expect($<HTMLButtonElement>("[data-provider=codex] [data-action=install]")!.disabled).toBe(true);

    act(() => host.emit("codex://setup-progress", { stage: "install", line: "codex 1.2.3 安装完成", percent: 100 }));
    setCodex({ ok: false, reason: NO_LOGIN });
    await act(async () => install.resolve({ ok: true, reason: "" }));
    act(() => host.emit("codex://health-changed"));
    await until(() => $("[data-provider=codex] [data-health=notSignedIn]") !== null, "installed, signed out");
    expect($("[data-provider=codex] [data-setup=succeeded]")).not.toBeNull();
    expect(text("[data-provider=codex] .version")).toBe("版本 1.2.3");
    expect($("[data-provider=codex] [data-action=login]")).not.toBeNull();
  });

  it("finds an installation where it is after the page was left and opened again", async () => {
    const { host, setCodex } = providersHost();
    const install = deferred();
    host.on("codex_install", () => install.promise);
    show(host, ProvidersPage);
    await until(() => $("[data-provider=codex] [data-action=install]") !== null, "codex missing");
    click("[data-provider=codex] [data-action=install]");
    act(() => host.emit("codex://setup-progress", { stage: "install", line: "下载中 30%（1/3 MB）", percent: 30 }));
    unmount();
    const client = newClient();
    show(host, ProvidersPage, client);
    await until(() => $("[data-provider=codex] [data-setup=running]") !== null, "still running");
    expect(text("[data-provider=codex] .setup-line")).toBe("下载中 30%（1/3 MB）");
    unmount();
    // It ends while no page listens: the next visit asks the tool again.
    setCodex({ ok: false, reason: NO_LOGIN });
    await act(async () => install.resolve({ ok: true, reason: "" }));
    show(host, ProvidersPage, client);
    await until(() => $("[data-provider=codex] [data-setup=succeeded]") !== null, "ended");
    await until(() => $("[data-provider=codex] [data-health=notSignedIn]") !== null, "health asked again");
  });

  it("cancels a running sign-in and says so, not as a failure", async () => {
    const { host, setCodex } = providersHost();
    setCodex({ ok: false, reason: NO_LOGIN });
    const login = deferred();
    host.on("codex_login", () => login.promise);
    host.on("cancel_codex_setup", () => {
      login.reject("codex: 已取消");
      return null;
    });
    show(host, ProvidersPage);
    await until(() => $("[data-provider=codex] [data-action=login]") !== null, "sign-in offered");
    click("[data-provider=codex] [data-action=login]");
    act(() => host.emit("codex://setup-progress", { stage: "login", line: "请在打开的浏览器中登录 ChatGPT…" }));
    await until(() => text("[data-provider=codex] .setup-line") === "请在打开的浏览器中登录 ChatGPT…", "login line");
    click("[data-provider=codex] [data-setup=running] [data-action=cancel]");
    await until(() => $("[data-provider=codex] [data-setup=cancelled]") !== null, "cancelled");
    expect(host.callsOf("cancel_codex_setup")).toHaveLength(1);
    expect($("[data-provider=codex] [role=alert]")).toBeNull();
  });

  it("follows the tool's own Dreamina sign-in line by line, and its end asks the tool afresh", async () => {
    const host = new FakeHost();
    let signedIn = false;
    host.on("codex_health", () => ({ ok: true, reason: "" }));
    host.on("dreamina_health", () => (signedIn ? { ok: true, reason: "" } : { ok: false, reason: "Lumenarch 的即梦未登录，请在设置中登录" }));
    host.on("dreamina_login", () => null);
    host.on("dreamina_credit_balance", () => 7);
    host.on("dreamina_video_models", () => []);
    show(host, ProvidersPage);
    await until(() => $("[data-provider=dreamina] [data-action=login-interactive]") !== null, "sign-in ways");
    click("[data-provider=dreamina] [data-action=login-interactive]");
    await until(() => host.callsOf("dreamina_login").length === 1, "the tool started");
    act(() => {
      host.emit("dreamina://login", "请在浏览器中打开 https://jimeng.example/qr?c=9 完成登录");
      host.emit("dreamina://login", "等待扫码…");
    });
    expect(text(".dreamina-output pre")).toBe("请在浏览器中打开 https://jimeng.example/qr?c=9 完成登录等待扫码…");
    expect(text(".dreamina-output pre a")).toBe("https://jimeng.example/qr?c=9");
    expect(host.callsOf("dreamina_health").some((c) => c.args.force === true)).toBe(false);
    signedIn = true;
    act(() => host.emit("dreamina://login-done"));
    await until(() => $("[data-provider=dreamina] [data-health=ready]") !== null, "signed in");
    expect(host.callsOf("dreamina_health").some((c) => c.args.force === true)).toBe(true);
    await until(() => $("[data-credits='7']") !== null, "credits");
  });

  it("signs Dreamina in by a device code, then shows its credits and video models", async () => {
    const host = new FakeHost();
    let signedIn = false;
    host.on("codex_health", () => ({ ok: true, reason: "" }));
    host.on("dreamina_health", () => (signedIn ? { ok: true, reason: "" } : { ok: false, reason: "Lumenarch 的即梦未登录，请在设置中登录" }));
    host.on("dreamina_login_headless", () => ({ verification_uri: "https://jimeng.example/device", user_code: "WXYZ-42", device_code: "dc-123456789", poll_interval_secs: 5, expires_at: null }));
    const check = deferred();
    host.on("dreamina_check_login", () => check.promise);
    host.on("dreamina_credit_balance", () => 1280);
    host.on("dreamina_video_models", ({ kind }) =>
      kind === "text2video" ? [{ model_version: "seedance2.0", resolutions: ["720p", "1080p"], min_duration: 4, max_duration: 15 }] : [],
    );
    show(host, ProvidersPage);
    await until(() => $("[data-provider=dreamina] [data-action=login-headless]") !== null, "sign-in ways");
    click("[data-provider=dreamina] [data-action=login-headless]");
    await until(() => $("[data-device-code='WXYZ-42']") !== null, "the code");
    expect(text(".device-link a")).toBe("https://jimeng.example/device");
    expect(host.callsOf("dreamina_check_login")[0]?.args).toEqual({ deviceCode: "dc-123456789" });
    signedIn = true;
    await act(async () => check.resolve({ ok: true, reason: "" }));
    await until(() => $("[data-provider=dreamina] [data-health=ready]") !== null, "signed in");
    await until(() => $("[data-model='seedance2.0']") !== null, "models");
    expect($("[data-credits]")!.getAttribute("data-credits")).toBe("1280");
    expect(text("[data-model='seedance2.0']")).toBe("seedance2.0720p / 1080p4–15 秒");
  });
});

const SIGNED_OUT = {
  cloud_available: true, logged_in: false, user_id: null, email: null, display_name: null,
  avatar_url: null, access_expires_at: null, reason: "未登录 Lumenarch 账号",
};

describe("the cloud account page", () => {
  it("says plainly that a build without a cloud has none, and offers no sign-in", async () => {
    const host = new FakeHost().on("cloud_auth_snapshot", () => ({ ...SIGNED_OUT, cloud_available: false, reason: "当前版本未配置 Lumenarch Cloud" }));
    show(host, CloudAccountPage);
    await until(() => $("[data-account=unavailable]") !== null, "unavailable");
    expect(text("[data-account=unavailable] h2")).toBe("当前版本未配置 Lumenarch Cloud");
    expect($("input[name=email]")).toBeNull();
  });

  it("sends the link, waits for the mail, and shows the account the callback signed in", async () => {
    const host = new FakeHost().on("cloud_auth_snapshot", () => SIGNED_OUT).on("cloud_start_email_login", () => null);
    show(host, CloudAccountPage);
    await until(() => $("input[name=email]") !== null, "the form");
    const input = $<HTMLInputElement>("input[name=email]")!;
    typeInto(input, " lin@example.com ");
    act(() => $("form.email-form")!.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true })));
    await until(() => $(".check-mail") !== null, "check your mail");
    expect(host.callsOf("cloud_start_email_login")[0]?.args).toEqual({ email: "lin@example.com" });
    expect(text(".check-mail")).toContain("lin@example.com");

    act(() => host.emit("cloud://auth-error", "cloud: 登录回调 state 不匹配"));
    expect(text("[data-account=signed-out] [role=alert]")).toBe("cloud: 登录回调 state 不匹配");
    expect($(".check-mail")).not.toBeNull();

    act(() =>
      host.emit("cloud://auth-changed", { ...SIGNED_OUT, logged_in: true, user_id: "u-9", email: "lin@example.com", display_name: "小林", access_expires_at: "2033-05-18T03:33:20Z", reason: null }),
    );
    await until(() => $("[data-account=signed-in]") !== null, "signed in");
    expect(text("[data-account=signed-in] h2")).toBe("小林");
    expect(text("[data-fact=email]")).toBe("lin@example.com");
  });

  it("signs out to the form, and shows a refused sign-out as the back end says", async () => {
    let out: unknown = "cloud: 清除系统凭据失败: locked";
    const host = new FakeHost()
      .on("cloud_auth_snapshot", () => ({ ...SIGNED_OUT, logged_in: true, user_id: "u-1", email: "a@b.c", reason: null }))
      .on("cloud_logout", () => {
        if (typeof out === "string") throw out;
        return out;
      });
    show(host, CloudAccountPage);
    await until(() => $("[data-account=signed-in]") !== null, "signed in");
    click("[data-action=logout]");
    await until(() => text("[data-account=signed-in] [role=alert]") === "cloud: 清除系统凭据失败: locked", "the refusal");
    out = SIGNED_OUT;
    click("[data-action=logout]");
    await until(() => $("[data-account=signed-out]") !== null, "signed out");
  });

  it("shows the WeChat page address the command gives and opens it", async () => {
    const host = new FakeHost()
      .on("cloud_auth_snapshot", () => SIGNED_OUT)
      .on("cloud_start_wechat_login", () => "https://open.example/connect/qrconnect?state=s1")
      .on("shell.opener.open", () => null);
    show(host, CloudAccountPage);
    await until(() => $("[data-action=wechat]") !== null, "the form");
    click("[data-action=wechat]");
    await until(() => $("[data-sign-in=wechatWaiting]") !== null, "waiting for the scan");
    expect(text(".device-link a")).toBe("https://open.example/connect/qrconnect?state=s1");
    expect(host.callsOf("shell.opener.open")[0]?.args).toEqual({ path: "https://open.example/connect/qrconnect?state=s1" });
  });
});
