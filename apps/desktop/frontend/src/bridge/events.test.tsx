import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { FakeHost } from "./fake";
import { cleanup, render, until } from "../test/render";
import { useProjects } from "../library/data";
import { useProjectList } from "../projects/data";
import { useReadiness } from "../generation/useGeneration";
import { useCloudAvailability } from "../ui/cloud";

const SIGNED_OUT = { cloud_available: true, logged_in: false, user_id: null, email: null, display_name: null, avatar_url: null, access_expires_at: null, reason: "未登录 Lumenarch 账号" };
const SIGNED_IN = { ...SIGNED_OUT, logged_in: true, user_id: "u-1", email: "lin@example.com", reason: null };

// Two screens at once, each reading the shared data its own way.
function LibraryMenu() {
  const p = useProjects();
  return <ul data-library>{(p.data ?? []).map((x) => <li key={x.id}>{x.name}</li>)}</ul>;
}
function ProjectsScreen() {
  const p = useProjectList();
  return <ul data-projects>{(p.data ?? []).map((x) => <li key={x.id}>{x.name}</li>)}</ul>;
}
function GenerationPanel() {
  return <span data-cloud>{useReadiness()["lumenarch-cloud"]}</span>;
}
function SettingsPage() {
  return <span data-signed-in>{String(useCloudAvailability().signedIn)}</span>;
}

afterEach(cleanup);

describe("the shared data, refreshed by events at the root", () => {
  it("gives a project created on one screen to every screen that lists projects", async () => {
    let projects = [{ id: "p1", name: "春季海报" }];
    const host = new FakeHost().on("list_projects", () => projects);
    const box = render(<><LibraryMenu /><ProjectsScreen /></>, { host });
    await until(() => box.querySelectorAll("li").length === 2 || null, "both lists");

    projects = [...projects, { id: "p2", name: "新品发布" }, { id: "p3", name: "旧项目", archived_at: 5 } as never];
    act(() => host.emit("projects://changed", null));
    await until(() => box.querySelector("[data-library]")!.textContent === "春季海报新品发布" || null, "the library's menu");
    expect(box.querySelector("[data-projects]")!.textContent).toBe("春季海报新品发布");
  });

  it.each([
    ["a sign-in elsewhere enables the panel's cloud engine", SIGNED_OUT, SIGNED_IN, "ready", "true"],
    ["a session the cloud ended disables it", SIGNED_IN, SIGNED_OUT, "not_signed_in", "false"],
  ])("%s", async (_, before, after, readiness, signedIn) => {
    const host = new FakeHost().on("cloud_auth_snapshot", () => before);
    const box = render(<><GenerationPanel /><SettingsPage /></>, { host });
    await until(() => box.querySelector("[data-signed-in]")!.textContent === String(before.logged_in) || null, "the first snapshot");
    act(() => host.emit("cloud://auth-changed", after));
    await until(() => box.querySelector("[data-cloud]")!.textContent === readiness || null, "the panel");
    expect(box.querySelector("[data-signed-in]")!.textContent).toBe(signedIn);
  });
});
