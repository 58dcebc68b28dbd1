import { describe, expect, it } from "vitest";
import { downloadShare, mergeProgress, packView, type ClassificationStatus } from "./classification";
import { classificationStatus } from "./testRecord";

const status = classificationStatus;

const refusal = "缺少 model.gguf 的固定校验值，已拒绝下载或使用未经校验的文件";

describe("model pack install", () => {
  it("shows each state of the pack from the status and the kind of run", () => {
    const cases: { name: string; s: ClassificationStatus; install: boolean; stop?: boolean; want: object }[] = [
      { name: "no runtime for the platform", s: status({ supported: false }), install: false, want: { kind: "unsupported" } },
      { name: "not installed, with the size to fetch", s: status(), install: false, want: { kind: "missing", size: 737504352 } },
      { name: "installed", s: status({ installed: true }), install: false, want: { kind: "installed" } },
      {
        name: "downloading a file",
        s: status({ busy: true, phase: "downloading", download_done: 100, download_total: 400, message: "正在下载图像识别模型" }),
        install: true,
        want: { kind: "installing", done: 100, total: 400, message: "正在下载图像识别模型", stopping: false },
      },
      {
        name: "a cancel asked and not yet seen",
        s: status({ busy: true, phase: "downloading" }),
        install: true,
        stop: true,
        want: { kind: "installing", stopping: true },
      },
      { name: "refused for want of a digest", s: status({ phase: "error", message: refusal }), install: true, want: { kind: "refused", message: refusal } },
      {
        name: "failed otherwise",
        s: status({ phase: "error", message: "下载文件校验失败，请重试安装" }),
        install: true,
        want: { kind: "failed", message: "下载文件校验失败，请重试安装" },
      },
      { name: "cancelled", s: status({ phase: "stopped", message: "已停止，已完成的结果已保留" }), install: true, want: { kind: "stopped" } },
      // A classification run's error is not the pack's.
      { name: "a classification run failed", s: status({ phase: "error", message: "请先安装本地分类模型" }), install: false, want: { kind: "missing" } },
      { name: "an install run that ended installed", s: status({ installed: true, phase: "complete", message: "本地模型已安装" }), install: true, want: { kind: "installed" } },
    ];
    for (const c of cases) expect(packView(c.s, c.install, c.stop ?? false), c.name).toMatchObject(c.want);
  });

  it("tells the share of the file downloaded only when its size is known", () => {
    expect(downloadShare({ kind: "installing", done: 50, total: 200, message: "", stopping: false })).toBe(0.25);
    expect(downloadShare({ kind: "installing", done: 50, total: 0, message: "", stopping: false })).toBeNull();
    expect(downloadShare({ kind: "missing", size: 10 })).toBeNull();
  });

  it("keeps what only the status query knows when a progress event arrives", () => {
    const known = status({ installed: true, enabled: true, supported: true, vector_supported: true });
    // Progress events carry false in these and the run's own fields.
    const event = status({ supported: false, installed: false, enabled: false, busy: true, phase: "classifying", done: 3, total: 9, download_total: 0 });
    const merged = mergeProgress(known, event);
    expect(merged).toMatchObject({ supported: true, installed: true, enabled: true, vector_supported: true, busy: true, phase: "classifying", done: 3, download_total: 737504352 });
    expect(mergeProgress(undefined, event)).toBe(event);
  });
});
