import { QueryClient } from "@tanstack/react-query";
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { useHost } from "../bridge";
import { FakeHost } from "../bridge/fake";
import { cleanup, newClient, render, until } from "../test/render";
import { RunKind } from "./classification";
import {
  classificationKeys,
  installPack,
  runKind,
  saveLabel,
  startClassification,
  toggleLabel,
  useClassificationStatus,
} from "./classification-data";
import { SETTINGS_QUERY } from "./form";
import { classificationStatus } from "./testRecord";

afterEach(cleanup);

const status = classificationStatus;

const stale = (qc: QueryClient, key: readonly unknown[]) => qc.getQueryState(key)?.isInvalidated;

describe("the kind of run", () => {
  it.each([
    ["a pack download with nothing counted", status({ busy: true, phase: "downloading" }), true],
    ["a classification counting its assets", status({ busy: true, phase: "downloading", total: 40 }), false],
    ["a download of an installed pack", status({ busy: true, phase: "downloading", installed: true }), false],
    ["an idle status", status({ phase: "downloading" }), false],
    ["no status yet", undefined, false],
  ] as const)("seen on opening: %s", (_, s, install) => {
    const kind = new RunKind();
    kind.observe(s);
    expect(kind.installRun).toBe(install);
  });

  it("takes a refused install start for no install run, and a classification after an install for none either", async () => {
    const host = new FakeHost().on("local_classification_start", (a) => {
      if (a.install) throw "另一个分类任务正在运行";
      return null;
    });
    useHost(host);
    const qc = newClient();
    await expect(installPack(qc)).rejects.toThrow("另一个分类任务正在运行");
    expect(runKind.installRun).toBe(false);

    runKind.installStarted();
    await startClassification({ pendingOnly: true });
    expect(runKind.installRun).toBe(false);
    expect(host.callsOf("local_classification_start").map((c) => c.args)).toEqual([
      { install: true, pendingOnly: false, tagId: null },
      { install: false, pendingOnly: true, tagId: null },
    ]);
  });

  it("keeps an accepted install as the install run and reads the status again", async () => {
    const host = new FakeHost().on("local_classification_start", () => null);
    useHost(host);
    const qc = newClient();
    qc.setQueryData(classificationKeys.status, status());
    await installPack(qc);
    expect(runKind.installRun).toBe(true);
    expect(stale(qc, classificationKeys.status)).toBe(true);
  });
});

describe("the run's progress", () => {
  function Probe() {
    const s = useClassificationStatus();
    return <p data-phase={s.data?.phase ?? ""} data-installed={String(s.data?.installed)} />;
  }

  it("merges each event into the status and, at the run's end, reads the labels and the settings again", async () => {
    const host = new FakeHost().on("local_classification_status", () => status({ installed: true, phase: "idle" }));
    const qc = newClient();
    const box = render(<Probe />, { host, client: qc });
    await until(() => box.querySelector('[data-phase="idle"]'), "the first status");
    qc.setQueryData(classificationKeys.labels, []);
    qc.setQueryData(SETTINGS_QUERY, {});

    // The event does not know the pack: what the query said stays.
    act(() => host.emit("local-classification://progress", status({ busy: true, phase: "classifying", total: 3 })));
    await until(() => box.querySelector('[data-phase="classifying"][data-installed="true"]'), "the merged progress");
    expect(stale(qc, classificationKeys.labels)).toBe(false);

    act(() => host.emit("local-classification://progress", status({ phase: "done", total: 3, done: 3 })));
    expect(stale(qc, classificationKeys.labels)).toBe(true);
    expect(stale(qc, SETTINGS_QUERY)).toBe(true);
  });
});

describe("labels", () => {
  it("saves a new label without an id, flips a label's switch alone, and reads the labels again", async () => {
    const host = new FakeHost().on("local_classification_save_label", () => null);
    useHost(host);
    const qc = newClient();
    qc.setQueryData(classificationKeys.labels, []);
    await saveLabel(qc, null, { name: "海报", description: "", enabled: true });
    await toggleLabel(qc, { id: "t1", name: "人像", description: "正脸", enabled: true, count: 4, has_examples: false });
    expect(host.callsOf("local_classification_save_label").map((c) => c.args)).toEqual([
      { id: null, name: "海报", description: "", enabled: true },
      { id: "t1", name: "人像", description: "正脸", enabled: false },
    ]);
    expect(stale(qc, classificationKeys.labels)).toBe(true);
  });
});
