import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { newClient } from "../test/render";
import { sharedKeys } from "../ui/shared";
import { createSampleProject, firstStartKeys } from "./first-start-data";

afterEach(() => useHost(null));

describe("the first start's sample project", () => {
  it("makes a project of its own name and has the projects and the library's count read again", async () => {
    const host = new FakeHost().on("create_onboarding_project", (a) => ({ project: { id: a.projectId, name: "示例项目" }, member_count: 6 }));
    useHost(host);
    const qc = newClient();
    qc.setQueryData(sharedKeys.projects, []);
    qc.setQueryData(firstStartKeys.count, 0);
    const r = await createSampleProject(qc, 36 ** 3);
    expect(host.callsOf("create_onboarding_project")[0].args).toEqual({ projectId: "onboarding-1000" });
    expect(r.member_count).toBe(6);
    expect(qc.getQueryState(sharedKeys.projects)?.isInvalidated).toBe(true);
    expect(qc.getQueryState(firstStartKeys.count)?.isInvalidated).toBe(true);
  });
});
