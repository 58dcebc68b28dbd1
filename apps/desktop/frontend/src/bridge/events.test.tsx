import { afterEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { QueryClient } from "@tanstack/react-query";
import { FakeHost } from "./fake";
import { cleanup, render, until } from "../test/render";
import { useCount, useProjects } from "../library/data";
import { useProjectList } from "../projects/data";
import { useReadiness } from "../generation/useGeneration";
import { useCloudAvailability } from "../ui/cloud";
import { useCanvas } from "../canvas/data";
import { usePresets } from "../presets/data";
import { readFileSync } from "node:fs";
import { relative } from "node:path";
import { SRC, sources } from "../test/sources";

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

// The library's count, or the settings screen in its place.
let showLibrary: (v: boolean) => void = () => {};
function LibraryOrSettings() {
  const [library, setLibrary] = useState(true);
  showLibrary = setLibrary;
  return library ? <LibraryCount /> : <span data-settings />;
}
function LibraryCount() {
  return <span data-count>{String(useCount().data ?? "")}</span>;
}

// A project's canvas, or the library in its place.
let showCanvas: (v: boolean) => void = () => {};
function CanvasOrLibrary() {
  const [canvas, setCanvas] = useState(true);
  showCanvas = setCanvas;
  return canvas ? <CanvasCards projectId="p1" /> : <span data-library />;
}
function CanvasCards(props: { projectId: string }) {
  return <span data-cards>{(useCanvas(props.projectId).data?.nodes ?? []).map((n) => n.id).join(",")}</span>;
}

// The presets, or the library in their place.
let showPresets: (v: boolean) => void = () => {};
function PresetsOrLibrary() {
  const [presets, setPresets] = useState(true);
  showPresets = setPresets;
  return presets ? <PresetNames /> : <span data-library />;
}
function PresetNames() {
  return <span data-presets>{(usePresets().data ?? []).map((p) => p.name).join(",")}</span>;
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

  it("counts an import made while another screen was shown when the library shows again", async () => {
    let count = 3;
    const host = new FakeHost().on("count_assets", () => count);
    // As the program's own client: an answer stays fresh until an event says otherwise.
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const box = render(<LibraryOrSettings />, { host, client });
    await until(() => box.querySelector("[data-count]")?.textContent === "3" || null, "the first count");
    act(() => showLibrary(false));
    count = 5;
    act(() => host.emit("library://assets-changed", null));
    act(() => showLibrary(true));
    await until(() => box.querySelector("[data-count]")?.textContent === "5" || null, "the count after the import");
  });

  it("shows a generation that landed on a canvas while the library was shown when the canvas opens again", async () => {
    let nodes = ["prompt-1"];
    const host = new FakeHost().on("project_canvas_get", (a) => ({
      canvas: { projectId: a.projectId, draftJson: "{}", createdAt: 1, updatedAt: 1 },
      threads: [], groups: [], groupItems: [], edges: [], view: null,
      nodes: nodes.map((id) => ({ id, projectId: a.projectId, kind: "prompt" })),
    }));
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const box = render(<CanvasOrLibrary />, { host, client });
    await until(() => box.querySelector("[data-cards]")?.textContent === "prompt-1" || null, "the first canvas");
    act(() => showCanvas(false));
    nodes = [...nodes, "output-1"];
    act(() => host.emit("creative://changed", { projectId: "p1", threadId: "t1", jobId: "j1", turnKey: "k1", status: "done" }));
    act(() => showCanvas(true));
    await until(() => box.querySelector("[data-cards]")?.textContent === "prompt-1,output-1" || null, "the canvas with the result");
  });

  it("lists a preset made while no screen showed the presets when they show again", async () => {
    let presets = [{ id: "1", name: "胶片", body: "film", created_at: 1, updated_at: 1 }];
    const host = new FakeHost().on("list_presets", () => presets);
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const box = render(<PresetsOrLibrary />, { host, client });
    await until(() => box.querySelector("[data-presets]")?.textContent === "胶片" || null, "the first presets");
    act(() => showPresets(false));
    presets = [...presets, { id: "2", name: "霓虹", body: "neon", created_at: 2, updated_at: 2 }];
    act(() => host.emit("presets://changed", null));
    act(() => showPresets(true));
    await until(() => box.querySelector("[data-presets]")?.textContent === "胶片,霓虹" || null, "the presets with the new one");
  });
});

describe("refreshing", () => {
  // Every invalidation names its keys, so a change refetches what it changed.
  it("no source invalidates every query at once", () => {
    const faults = sources(SRC).filter((file) => /\.invalidateQueries\(\s*\)/.test(readFileSync(file, "utf8")));
    expect(faults.map((f) => relative(SRC, f))).toEqual([]);
  });
});
