import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cleanup, render, unmount, until } from "../test/render";
import { usePlayableVideo } from "./video";

function Probe(props: { url: string | null }) {
  const v = usePlayableVideo(props.url);
  return <span data-address={v.src ?? "none"} data-failed={String(v.failed)} />;
}

const probe = () => document.querySelector<HTMLSpanElement>("span[data-address]")!;

describe("a video's playable address", () => {
  let made: string[];
  let revoked: string[];
  beforeEach(() => {
    made = [];
    revoked = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation(() => {
      const u = `blob:test/${made.length}`;
      made.push(u);
      return u;
    });
    vi.spyOn(URL, "revokeObjectURL").mockImplementation((u: string) => void revoked.push(u));
  });
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it("is a blob of what the asset address serves, given back when the preview goes", async () => {
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(url);
      return new Response(new Uint8Array([0, 0, 0, 24]), { status: 200, headers: { "content-type": "video/mp4" } });
    });
    render(<Probe url="lumenarch-asset://localhost/%2Fa.mp4" />);
    await until(() => probe().dataset.address !== "none", "the blob address");
    expect(probe().dataset.address).toBe("blob:test/0");
    expect(fetched).toEqual(["lumenarch-asset://localhost/%2Fa.mp4"]);
    unmount();
    expect(revoked).toEqual(["blob:test/0"]);
  });

  it.each([
    ["a refused address", async () => new Response("", { status: 403 })],
    ["a failed read", async () => Promise.reject(new TypeError("load failed"))],
  ])("is none after %s, which the preview says", async (_name, answer) => {
    vi.stubGlobal("fetch", answer);
    render(<Probe url="lumenarch-asset://localhost/%2Fgone.mp4" />);
    await until(() => probe().dataset.failed === "true", "the failure");
    expect(probe().dataset.address).toBe("none");
    expect(made).toEqual([]);
  });

  it("fetches nothing for no address", async () => {
    const fetch = vi.fn();
    vi.stubGlobal("fetch", fetch);
    render(<Probe url={null} />);
    expect(probe().dataset.failed).toBe("false");
    expect(fetch).not.toHaveBeenCalled();
  });
});
