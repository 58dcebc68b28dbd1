import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { newClient } from "../test/render";
import { accountKeys, signInWechat, signOut } from "./account-data";
import { cloudStep, type CloudAction, type CloudSignIn } from "./machines";

afterEach(() => useHost(null));

const SIGNED_OUT = {
  cloud_available: true, logged_in: false, user_id: null, email: null, display_name: null,
  avatar_url: null, access_expires_at: null, reason: null,
};

// The machine as the page keeps it, fed by the calls.
function machine() {
  let state: CloudSignIn = { kind: "idle", error: null };
  return { get: () => state, dispatch: (a: CloudAction) => void (state = cloudStep(state, a)) };
}

describe("the cloud account's calls", () => {
  it("puts the snapshot the sign-out answers where every screen reads the account", async () => {
    useHost(new FakeHost().on("cloud_logout", () => SIGNED_OUT));
    const qc = newClient();
    qc.setQueryData(accountKeys.snapshot, { ...SIGNED_OUT, logged_in: true, user_id: "u-1" });
    await signOut(qc);
    expect(qc.getQueryData(accountKeys.snapshot)).toEqual(SIGNED_OUT);
  });

  it("opens nothing when the WeChat sign-in is refused, and says why as the back end does", async () => {
    useHost(new FakeHost().on("cloud_start_wechat_login", () => {
      throw "cloud: 微信登录未配置";
    }));
    const opened: string[] = [];
    const m = machine();
    await signInWechat(m.dispatch, (url) => opened.push(url));
    expect(opened).toEqual([]);
    expect(m.get()).toEqual({ kind: "idle", error: "cloud: 微信登录未配置" });
  });
});
