import { describe, expect, it } from "vitest";
import { browseReducer, initialBrowse, type BrowseAction, type BrowseState } from "./model";

const run = (actions: BrowseAction[], from: BrowseState = initialBrowse("https://kept.test/")) => actions.reduce(browseReducer, from);

describe("the browser screen's state", () => {
  const cases: { name: string; actions: BrowseAction[]; want: Partial<BrowseState> }[] = [
    { name: "starts at the kept address, closed", actions: [], want: { address: "https://kept.test/", opened: false, busy: 0, target: null } },
    {
      name: "the page's address replaces the bar's while the user is not typing",
      actions: [{ type: "status", url: "https://a.test/", loading: true }],
      want: { address: "https://a.test/", loading: true },
    },
    {
      name: "what the user types stays while the page moves on",
      actions: [{ type: "editing", on: true }, { type: "typed", text: "b.te" }, { type: "status", url: "https://a.test/", loading: true }],
      want: { address: "b.te", loading: true },
    },
    {
      name: "the page's address comes back once typing ends",
      actions: [{ type: "editing", on: true }, { type: "typed", text: "b.te" }, { type: "editing", on: false }, { type: "status", url: "https://a.test/", loading: false }],
      want: { address: "https://a.test/", loading: false },
    },
    {
      name: "a page counts as shown only once it has loaded",
      actions: [{ type: "status", url: "https://a.test/", loading: false }, { type: "status", url: "https://b.test/", loading: true }],
      want: { shown: "https://a.test/" },
    },
    {
      name: "leaving another target keeps the one under the pointer",
      actions: [{ type: "over", target: "library" }, { type: "over", target: "project:p1" }, { type: "left", target: "library" }],
      want: { target: "project:p1" },
    },
    { name: "leaving the target under the pointer clears it", actions: [{ type: "over", target: "library" }, { type: "left", target: "library" }], want: { target: null } },
    { name: "a drop clears the target", actions: [{ type: "over", target: "library" }, { type: "dropped" }], want: { target: null } },
    {
      name: "captures under way are counted until each ends",
      actions: [{ type: "capture", delta: 1 }, { type: "capture", delta: 1 }, { type: "capture", delta: -1 }],
      want: { busy: 1 },
    },
  ];
  it.each(cases)("$name", ({ actions, want }) => expect(run(actions)).toMatchObject(want));
});
