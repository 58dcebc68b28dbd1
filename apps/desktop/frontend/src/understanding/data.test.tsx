import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../bridge/fake";
import { cleanup, newClient, render, until } from "../test/render";
import { jobs, understandingKeys, useUnderstanding } from "./data";

afterEach(cleanup);

function Probe({ assetId }: { assetId: string }) {
  const { newest } = useUnderstanding(assetId);
  return <p data-newest={newest?.prompt.id ?? ""} />;
}

const prompt = (id: string, kind = "generated") => ({ prompt: { id, kind, body: id }, links: [] });

describe("an asset's understanding", () => {
  it("reads the asset's captions again once its describe is done, not another asset's", async () => {
    // As the back end does, the describe announces the caption it wrote.
    const host: FakeHost = new FakeHost().on("list_prompts_by_asset", () => []).on("codex_describe_asset", (a) => {
      host.emit("analyses://changed", { asset_id: a.assetId, kind: "description" });
      return "一张海报";
    });
    const qc = newClient();
    render(<Probe assetId="D" />, { host, client: qc });
    qc.setQueryData(understandingKeys.analyses("D"), []);
    qc.setQueryData(understandingKeys.analyses("E"), []);
    await act(() => jobs.describe("D", "", "codex"));
    await until(() => qc.getQueryState(understandingKeys.analyses("D"))?.isInvalidated, "the captions read again");
    expect(qc.getQueryState(understandingKeys.analyses("E"))?.isInvalidated).toBe(false);
  });

  it("shows the prompt its job wrote, not merely the last written one, once the job is done", async () => {
    let written = [prompt("p0"), prompt("h1", "manual")];
    const host = new FakeHost()
      .on("list_prompts_by_asset", () => written)
      .on("codex_generate_prompt_for_asset", () => {
        written = [prompt("p0"), prompt("p1"), prompt("p2")];
        return "p1";
      });
    const box = render(<Probe assetId="W" />, { host });
    // Before any job: the last generated one; the hand-written one is not shown.
    await until(() => box.querySelector('[data-newest="p0"]'), "the last written prompt");
    await act(() => jobs.prompt("W"));
    await until(() => box.querySelector('[data-newest="p1"]'), "the job's prompt");
    expect(host.callsOf("codex_generate_prompt_for_asset")[0].args).toEqual({ assetId: "W", role: "desc" });
  });
});
