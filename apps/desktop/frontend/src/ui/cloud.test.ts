import { afterEach, describe, expect, it } from "vitest";
import { QueryClient } from "@tanstack/react-query";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { availabilityOf, cloudControl, cloudKeys, restoreSession, type AuthSnapshot } from "./cloud";

const snapshot = (over: Partial<AuthSnapshot>): AuthSnapshot => ({
  cloud_available: true, logged_in: false, user_id: null, email: null, display_name: null,
  avatar_url: null, access_expires_at: null, reason: "未登录 Lumenarch 账号", ...over,
});

describe("whether cloud features are on", () => {
  const cases: { name: string; snapshot?: AuthSnapshot; error?: unknown; expected: ReturnType<typeof availabilityOf> }[] = [
    { name: "while the snapshot is asked for they are off, with no reason yet", expected: { available: false, signedIn: false, reason: null } },
    {
      name: "a build without a cloud turns them off with the back end's reason",
      snapshot: snapshot({ cloud_available: false, reason: "当前版本未配置 Lumenarch Cloud" }),
      expected: { available: false, signedIn: false, reason: "当前版本未配置 Lumenarch Cloud" },
    },
    { name: "a cloud without a sign-in is available, signed out", snapshot: snapshot({}), expected: { available: true, signedIn: false, reason: null } },
    {
      name: "a signed-in account",
      snapshot: snapshot({ logged_in: true, user_id: "u", reason: null }),
      expected: { available: true, signedIn: true, reason: null },
    },
    {
      name: "a failed question turns them off with its text",
      error: new Error("bridge unavailable"),
      expected: { available: false, signedIn: false, reason: "bridge unavailable" },
    },
  ];
  for (const c of cases) it(c.name, () => expect(availabilityOf(c.snapshot, c.error)).toEqual(c.expected));
});

describe("a control that needs the cloud", () => {
  const cases: { name: string; a: ReturnType<typeof availabilityOf>; needsSignIn: boolean; expected: ReturnType<typeof cloudControl> }[] = [
    { name: "no cloud: off with its reason", a: { available: false, signedIn: false, reason: "当前版本未配置 Lumenarch Cloud" }, needsSignIn: false, expected: { disabled: true, title: "当前版本未配置 Lumenarch Cloud" } },
    { name: "signed out: off, saying where to sign in", a: { available: true, signedIn: false, reason: null }, needsSignIn: true, expected: { disabled: true, title: "请先在「设置 › 云端账号」中登录" } },
    { name: "signed out but no sign-in needed: on", a: { available: true, signedIn: false, reason: null }, needsSignIn: false, expected: { disabled: false } },
    { name: "signed in: on", a: { available: true, signedIn: true, reason: null }, needsSignIn: true, expected: { disabled: false } },
  ];
  for (const c of cases) it(c.name, () => expect(cloudControl(c.a, c.needsSignIn)).toEqual(c.expected));
});

describe("taking up the stored session", () => {
  afterEach(() => useHost(null));

  it("shows the account signed in from the restored session, over an older signed-out answer", async () => {
    const qc = new QueryClient();
    qc.setQueryData(cloudKeys.snapshot, snapshot({}));
    useHost(new FakeHost().on("cloud_restore_session", () => snapshot({ logged_in: true, user_id: "u", reason: null })));
    await restoreSession(qc);
    expect(qc.getQueryData<AuthSnapshot>(cloudKeys.snapshot)?.logged_in).toBe(true);
    expect(qc.getQueryData(cloudKeys.restoreError)).toBeNull();
  });

  it("keeps the failure's text for the account page and leaves the account as it was", async () => {
    const qc = new QueryClient();
    qc.setQueryData(cloudKeys.snapshot, snapshot({}));
    useHost(new FakeHost().on("cloud_restore_session", () => {
      throw "cloud: 网络不可用";
    }));
    await restoreSession(qc);
    expect(qc.getQueryData(cloudKeys.restoreError)).toBe("cloud: 网络不可用");
    expect(qc.getQueryData<AuthSnapshot>(cloudKeys.snapshot)?.logged_in).toBe(false);
  });
});
