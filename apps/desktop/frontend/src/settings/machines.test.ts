import { describe, expect, it } from "vitest";
import type { AuthSnapshot } from "../ui/cloud";
import {
  cloudStep,
  dreaminaStep,
  isCancelled,
  percentOfLine,
  setupStep,
  type CloudAction,
  type CloudSignIn,
  type DeviceCode,
  type DreaminaAction,
  type DreaminaSignIn,
  type Setup,
  type SetupAction,
} from "./machines";

const run = <S, A>(step: (s: S, a: A) => S, start: S, actions: A[]) => actions.reduce(step, start);

describe("a tool's installation or sign-in", () => {
  const idle: Setup = { kind: "idle" };
  const progress = (line: string, percent: number | null = null): SetupAction => ({ type: "progress", line, percent });
  const cases: { name: string; actions: SetupAction[]; expected: Setup }[] = [
    {
      name: "an installation to its end keeps its lines and the last percentage",
      actions: [
        { type: "start", op: "install" },
        progress("正在获取最新版本…"),
        progress("开始下载，约 3 MB", 0),
        progress("下载中 50%（1/3 MB）", 50),
        progress("npm line"),
        { type: "answer", status: { ok: true, reason: "" } },
      ],
      expected: { kind: "succeeded", op: "install", lines: ["正在获取最新版本…", "开始下载，约 3 MB", "下载中 50%（1/3 MB）", "npm line"] },
    },
    {
      name: "a refusal of the tool is a failure with its reason",
      actions: [{ type: "start", op: "login" }, { type: "answer", status: { ok: false, reason: "codex login 退出 exit status: 1 | x" } }],
      expected: { kind: "failed", op: "login", lines: [], reason: "codex login 退出 exit status: 1 | x" },
    },
    {
      name: "the cancelled command ends as cancelled, not failed",
      actions: [{ type: "start", op: "install" }, { type: "cancel" }, { type: "error", text: "codex: 已取消" }],
      expected: { kind: "cancelled", op: "install", lines: [] },
    },
    {
      name: "another command failure is shown as the back end gives it",
      actions: [{ type: "start", op: "install" }, { type: "error", text: "即梦: 下载失败 HTTP 404 Not Found" }],
      expected: { kind: "failed", op: "install", lines: [], reason: "即梦: 下载失败 HTTP 404 Not Found" },
    },
    {
      name: "lines that trail the answer are dropped",
      actions: [{ type: "start", op: "install" }, { type: "answer", status: { ok: true, reason: "" } }, progress("late")],
      expected: { kind: "succeeded", op: "install", lines: [] },
    },
    {
      name: "a second start while one runs changes nothing",
      actions: [{ type: "start", op: "install" }, progress("a", 10), { type: "start", op: "login" }],
      expected: { kind: "running", op: "install", lines: ["a"], percent: 10, cancelling: false },
    },
    {
      name: "progress without a run is ignored",
      actions: [progress("stray", 5), { type: "answer", status: { ok: true, reason: "" } }],
      expected: { kind: "idle" },
    },
    {
      name: "a running set-up cannot be dismissed",
      actions: [{ type: "start", op: "login" }, { type: "dismiss" }],
      expected: { kind: "running", op: "login", lines: [], percent: null, cancelling: false },
    },
    {
      name: "dismissing a finished run returns to rest",
      actions: [{ type: "start", op: "login" }, { type: "error", text: "x" }, { type: "dismiss" }],
      expected: { kind: "idle" },
    },
  ];
  for (const c of cases) it(c.name, () => expect(run(setupStep, idle, c.actions)).toEqual(c.expected));

  it("keeps only the latest lines of a long npm output", () => {
    const s = run(setupStep, idle, [{ type: "start", op: "install" }, ...Array.from({ length: 450 }, (_, i) => progress(`l${i}`))]);
    expect(s.kind === "running" && [s.lines.length, s.lines[0], s.lines.at(-1)]).toEqual([200, "l250", "l449"]);
  });

  const cancelTexts: [string, boolean][] = [
    ["codex: 已取消", true],
    ["即梦: 已取消", true],
    ["已取消", true],
    ["codex: 下载中断: 已取消连接", false],
    ["io: broken pipe", false],
  ];
  for (const [text, yes] of cancelTexts) it(`"${text}" ${yes ? "is" : "is not"} a cancellation`, () => expect(isCancelled(text)).toBe(yes));

  const lines: [string, number | null][] = [
    ["下载 40%", 40],
    ["下载 100%", 100],
    ["下载 https://example.com/dreamina_cli_linux_amd64", null],
    ["下载完成，验证中…", null],
  ];
  for (const [line, p] of lines) it(`reads ${p} from "${line}"`, () => expect(percentOfLine(line)).toBe(p));
});

describe("the Dreamina sign-in", () => {
  const code: DeviceCode = { verification_uri: "https://jimeng.example/device", user_code: "ABCD-1234", device_code: "dev-1", poll_interval_secs: 5, expires_at: null };
  const no = { ok: false, reason: "授权未完成（device_code dev-1…, checklogin exit exit status: 1）| pending" };
  const yes = { ok: true, reason: "" };
  const cases: { name: string; actions: DreaminaAction[]; expected: DreaminaSignIn }[] = [
    {
      name: "the headless code is shown and checked at once; a confirmed check signs in",
      actions: [{ type: "requestCode" }, { type: "code", code }, { type: "verdict", status: yes }],
      expected: { kind: "signedIn" },
    },
    {
      name: "an unconfirmed check keeps the code with the reason, and can check again",
      actions: [{ type: "requestCode" }, { type: "code", code }, { type: "verdict", status: no }, { type: "check" }],
      expected: { kind: "device", code, checking: true, reason: null },
    },
    {
      name: "a failed check command keeps the code too",
      actions: [{ type: "requestCode" }, { type: "code", code }, { type: "error", text: "即梦: dreamina checklogin 超时（90s）" }],
      expected: { kind: "device", code, checking: false, reason: "即梦: dreamina checklogin 超时（90s）" },
    },
    {
      name: "a failed code request is a failure",
      actions: [{ type: "requestCode" }, { type: "error", text: "即梦: 未解析到 user_code" }],
      expected: { kind: "failed", reason: "即梦: 未解析到 user_code", lines: [] },
    },
    {
      name: "the tool's own sign-in collects its lines until it ends; the health decides",
      actions: [{ type: "interactive" }, { type: "line", text: "open https://x.example/qr" }, { type: "ended" }, { type: "line", text: "late" }, { type: "verdict", status: { ok: false, reason: "Lumenarch 的即梦未登录，请在设置中登录" } }],
      expected: { kind: "failed", reason: "Lumenarch 的即梦未登录，请在设置中登录", lines: ["open https://x.example/qr"] },
    },
    {
      name: "a busy sign-in is not replaced by another way",
      actions: [{ type: "interactive" }, { type: "requestCode" }, { type: "line", text: "x" }],
      expected: { kind: "interactive", lines: ["x"], ended: false },
    },
    {
      name: "a sign-in given up is no longer followed: its late verdict changes nothing",
      actions: [{ type: "requestCode" }, { type: "code", code }, { type: "reset" }, { type: "verdict", status: yes }],
      expected: { kind: "idle" },
    },
    {
      name: "a code request under way cannot be given up",
      actions: [{ type: "requestCode" }, { type: "reset" }],
      expected: { kind: "requesting" },
    },
    {
      name: "a verdict without a sign-in under way changes nothing",
      actions: [{ type: "verdict", status: yes }, { type: "line", text: "x" }],
      expected: { kind: "idle" },
    },
  ];
  for (const c of cases) it(c.name, () => expect(run(dreaminaStep, { kind: "idle" } as DreaminaSignIn, c.actions)).toEqual(c.expected));
});

describe("the cloud sign-in", () => {
  const snap = (logged_in: boolean): AuthSnapshot => ({
    cloud_available: true, logged_in, user_id: logged_in ? "u" : null, email: null, display_name: null,
    avatar_url: null, access_expires_at: null, reason: logged_in ? null : "未登录 Lumenarch 账号",
  });
  const idle: CloudSignIn = { kind: "idle", error: null };
  const cases: { name: string; actions: CloudAction[]; expected: CloudSignIn }[] = [
    {
      name: "a mailed link: sending, then check your mail, then signed in by the callback",
      actions: [{ type: "sendMail", email: "lin@example.com" }, { type: "mailSent" }, { type: "authChanged", snapshot: snap(true) }],
      expected: idle,
    },
    {
      name: "a refused address goes back to the form with the back end's text",
      actions: [{ type: "sendMail", email: "x" }, { type: "failed", text: "cloud: 请输入有效邮箱" }],
      expected: { kind: "idle", error: "cloud: 请输入有效邮箱" },
    },
    {
      name: "a refused callback keeps the mail view, with its reason",
      actions: [{ type: "sendMail", email: "a@b" }, { type: "mailSent" }, { type: "authError", text: "cloud: 登录回调 state 不匹配" }],
      expected: { kind: "mailSent", email: "a@b", error: "cloud: 登录回调 state 不匹配" },
    },
    {
      name: "WeChat: the page address is kept while the scan is awaited",
      actions: [{ type: "startWechat" }, { type: "wechatUrl", url: "https://open.example/qr?state=s" }, { type: "authChanged", snapshot: snap(false) }],
      expected: { kind: "wechatWaiting", url: "https://open.example/qr?state=s", error: null },
    },
    {
      name: "a resend from the mail view clears its old error",
      actions: [{ type: "sendMail", email: "a@b" }, { type: "mailSent" }, { type: "authError", text: "e" }, { type: "sendMail", email: "a@b" }, { type: "mailSent" }],
      expected: { kind: "mailSent", email: "a@b", error: null },
    },
    {
      name: "nothing starts while a request is out",
      actions: [{ type: "sendMail", email: "a@b" }, { type: "startWechat" }, { type: "reset" }],
      expected: { kind: "sending", email: "a@b" },
    },
  ];
  for (const c of cases) it(c.name, () => expect(run(cloudStep, idle, c.actions)).toEqual(c.expected));
});
