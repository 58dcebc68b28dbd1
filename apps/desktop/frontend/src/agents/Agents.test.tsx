import { QueryClient } from "@tanstack/react-query";
import { act, useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, render, until } from "../test/render";
import { Agents } from "./Agents";
import { record } from "./testRun";

afterEach(() => {
  cleanup();
  history.replaceState(null, "", "#/");
});

describe("the agents screen", () => {
  it("opens on the newest run before the whole list is read", async () => {
    history.replaceState(null, "", "#/agents");
    const newest = record({ runId: "run-9", intentPrompt: "新品海报", status: "succeeded", updatedAt: 900 });
    const h = new FakeHost()
      .on("cloud_agent_latest", () => newest)
      // The listing repairs every run's canvas cards; here it never ends.
      .on("cloud_agent_list", () => new Promise(() => {}))
      .on("cloud_agent_get", () => newest);
    const box = render(<Agents />, { host: h });
    const panel = await until(() => box.querySelector<HTMLElement>("[data-run-panel][data-run]"), "the run's panel");
    expect(panel.dataset.run).toBe("run-9");
    expect(box.querySelector("[data-action=new-run]")).not.toBeNull();
  });

  // The screen shown, or another in its place, as the shell switches them.
  let showAgents: (v: boolean) => void = () => {};
  function AgentsOrOther() {
    const [shown, setShown] = useState(true);
    showAgents = setShown;
    return shown ? <Agents /> : <span data-other />;
  }

  it.each([
    ["while the screen is shown", false],
    ["while another screen was shown", true],
  ])("lists a run started on the canvas %s", async (_, away) => {
    history.replaceState(null, "", "#/agents");
    let runs = [record({ runId: "run-1", intentPrompt: "旧海报" })];
    const h = new FakeHost()
      .on("cloud_agent_latest", () => runs[0])
      .on("cloud_agent_list", () => runs)
      .on("cloud_agent_get", (a) => runs.find((r) => r.runId === a.runId));
    // As the program's own client: an answer stays fresh until an event says otherwise.
    const client = new QueryClient({ defaultOptions: { queries: { retry: false, staleTime: Infinity } } });
    const box = render(<AgentsOrOther />, { host: h, client });
    await until(() => box.querySelector("[data-run=run-1].ag-run-item"), "the first run");
    if (away) act(() => showAgents(false));
    runs = [record({ runId: "run-2", intentPrompt: "新海报" }), ...runs];
    act(() => h.emit("creative://changed", { projectId: "P", threadId: "T", runId: "run-2", status: "running" }));
    if (away) act(() => showAgents(true));
    const item = await until(() => box.querySelector("[data-run=run-2].ag-run-item"), "the new run in the list");
    expect(item.textContent).toContain("新海报");
  });

  it("offers the start form when there is no run at all", async () => {
    history.replaceState(null, "", "#/agents");
    const h = new FakeHost().on("cloud_agent_latest", () => null).on("cloud_agent_list", () => []);
    const box = render(<Agents />, { host: h });
    await until(() => box.querySelector("form, .ag-start") ?? null, "the form");
    expect(box.querySelector("[data-run-panel]")).toBeNull();
  });
});
