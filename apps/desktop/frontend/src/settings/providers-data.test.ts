import { QueryClient } from "@tanstack/react-query";
import { afterEach, describe, expect, it } from "vitest";
import { EVENT, useHost } from "../bridge";
import { refreshAfter } from "../bridge/events";
import { FakeHost } from "../bridge/fake";
import { m } from "../messages";
import type { DreaminaAction, SetupAction } from "./machines";
import {
  forceDreaminaHealth,
  healthOf,
  installedVersion,
  providerKeys,
  runSetup,
  signInHeadless,
  signInInTerminal,
  signInInteractive,
  type SetupJob,
} from "./providers-data";

afterEach(() => useHost(null));

function fake() {
  const host = new FakeHost();
  useHost(host);
  return host;
}

function recorder<A>() {
  const seen: A[] = [];
  return { seen, dispatch: (a: A) => void seen.push(a) };
}

describe("a tool's health", () => {
  it.each([
    ["not asked yet", undefined, "checking"],
    ["ready", { ok: true, reason: "" }, "ready"],
    ["missing", { ok: false, reason: "未检测到 codex CLI" }, "notInstalled"],
    ["not signed in", { ok: false, reason: "Lumenarch 的 Codex 未登录，请在设置中登录" }, "notSignedIn"],
    ["missing named later in the reason", { ok: false, reason: "登录失败：未检测到网络" }, "notSignedIn"],
  ] as const)("%s", (_, status, want) => {
    expect(healthOf(status)).toBe(want);
  });

  it.each([
    ["named by the installer", ["下载 100%", "codex 0.42.1 安装完成"], "0.42.1"],
    ["not named", ["安装完成"], undefined],
    ["not on a line of its own", ["旧版 codex 0.1 安装完成了"], undefined],
  ] as const)("installed version %s", (_, lines, want) => {
    expect(installedVersion(lines)).toBe(want);
  });
});

describe("a tool's set-up", () => {
  it.each([
    ["codex-install", "codex_install", "install"],
    ["codex-login", "codex_login", "login"],
    ["dreamina-install", "dreamina_install", "install"],
  ] as const)("%s runs %s and ends on its answer", async (job: SetupJob, command, op) => {
    const host = fake().on(command, () => ({ ok: true, reason: "" }));
    const { seen, dispatch } = recorder<SetupAction>();
    await runSetup(dispatch, job);
    expect(host.calls.map((c) => c.cmd)).toEqual([command]);
    expect(seen).toEqual([
      { type: "start", op },
      { type: "answer", status: { ok: true, reason: "" } },
    ]);
  });

  it.each([
    ["fails with the back end's text", () => {
      throw "codex: 已取消";
    }, "codex: 已取消"],
    ["answers something that is no status", () => "ok", 'unexpected answer: "ok"'],
  ])("ends in an error when the command %s", async (_, handler, text) => {
    fake().on("codex_install", handler);
    const { seen, dispatch } = recorder<SetupAction>();
    await runSetup(dispatch, "codex-install");
    expect(seen.at(-1)).toEqual({ type: "error", text });
  });
});

describe("the Dreamina sign-in", () => {
  const code = { device_code: "dev-1", user_code: "ABCD-EFGH", verification_uri: "https://example.test/device", expires_at: null };

  it("checks the device code it was given", async () => {
    const host = fake()
      .on("dreamina_login_headless", () => code)
      .on("dreamina_check_login", () => ({ ok: false, reason: "等待确认" }));
    const { seen, dispatch } = recorder<DreaminaAction>();
    await signInHeadless(dispatch);
    expect(seen).toEqual([{ type: "requestCode" }, { type: "code", code }, { type: "verdict", status: { ok: false, reason: "等待确认" } }]);
    expect(host.callsOf("dreamina_check_login").map((c) => c.args)).toEqual([{ deviceCode: "dev-1" }]);
  });

  it("ends in an error when no code comes, without checking", async () => {
    const host = fake().on("dreamina_login_headless", () => {
      throw "即梦：网络不可用";
    });
    const { seen, dispatch } = recorder<DreaminaAction>();
    await signInHeadless(dispatch);
    expect(seen).toEqual([{ type: "requestCode" }, { type: "error", text: "即梦：网络不可用" }]);
    expect(host.callsOf("dreamina_check_login")).toEqual([]);
  });

  it("starts the tool's own sign-in and reports its failure", async () => {
    fake().on("dreamina_login", () => {
      throw "即梦：未安装";
    });
    const { seen, dispatch } = recorder<DreaminaAction>();
    await signInInteractive(dispatch);
    expect(seen).toEqual([{ type: "interactive" }, { type: "error", text: "即梦：未安装" }]);
  });

  it("says the terminal opened, or why not", async () => {
    const host = fake().on("open_dreamina_login", () => null);
    expect(await signInInTerminal()).toBe(m.providers.dreaminaTerminalOpened);
    host.on("open_dreamina_login", () => {
      throw "找不到终端";
    });
    expect(await signInInTerminal()).toBe("找不到终端");
  });
});

describe("the providers' queries", () => {
  it("a forced health check replaces the kept answer and makes the credits stale", async () => {
    const host = fake().on("dreamina_health", () => ({ ok: true, reason: "" }));
    const qc = new QueryClient();
    qc.setQueryData(providerKeys.dreamina, { ok: false, reason: "未登录" });
    qc.setQueryData(providerKeys.credits, 5);
    expect(await forceDreaminaHealth(qc)).toEqual({ ok: true, reason: "" });
    expect(host.callsOf("dreamina_health").map((c) => c.args)).toEqual([{ force: true }]);
    expect(qc.getQueryData(providerKeys.dreamina)).toEqual({ ok: true, reason: "" });
    expect(qc.getQueryState(providerKeys.credits)?.isInvalidated).toBe(true);
  });

  // The other screens read the tools by the same keys: a health change heard
  // anywhere reaches this page.
  it.each([
    ["codex", EVENT.codexHealthChanged, providerKeys.codex],
    ["dreamina", EVENT.dreaminaHealthChanged, providerKeys.dreamina],
  ] as const)("the %s health event refreshes the page's health", async (_, event, key) => {
    const qc = new QueryClient();
    qc.setQueryData(key, { ok: true, reason: "" });
    await refreshAfter(qc, event);
    expect(qc.getQueryState(key)?.isInvalidated).toBe(true);
  });
});
