// The candidate finder loaded as a CommonJS module, the way node reads it.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");

const finder = require(path.join(__dirname, "../../../src/commands/capture/candidate_finder.js"));
const base = "https://shop.test/items/1";

test("srcset choices", async (t) => {
  const cases = [
    ["2x wins over 1x", "a.jpg 1x, b.jpg 2x", "https://shop.test/items/b.jpg"],
    ["widths win over densities", "a.jpg 480w, b.jpg 2x, c.jpg 800w", "https://shop.test/items/c.jpg"],
    ["equal scores keep the first", "a.jpg 2x, b.jpg 2x", "https://shop.test/items/a.jpg"],
    ["no descriptor counts as 1x", "a.jpg, b.jpg 0.5x", "https://shop.test/items/a.jpg"],
    ["unusable entries are dropped", "mailto:x 9x, b.jpg 1x", "https://shop.test/items/b.jpg"],
  ];
  for (const [name, srcset, want] of cases) {
    await t.test(name, () => assert.equal(finder.parseSrcset(srcset, base).url, want));
  }
  assert.equal(finder.parseSrcset("", base), null);
});

test("one candidate per tag and per picture, pictures first", () => {
  const html =
    '<img src="small.jpg" srcset="big.jpg 2x">' +
    '<picture><source srcset="p1.webp 1x"><source srcset="p2.webp 2x"><source srcset="p3.webp"><img src="p.jpg"></picture>' +
    '<img data-src="lazy.jpg" src="placeholder.gif">';
  const found = finder.extractImageCandidatesFromHtml(html, base);
  assert.deepEqual(
    found.map((c) => [c.url, c.source]),
    [
      ["https://shop.test/items/p1.webp", "drop-srcset"],
      ["https://shop.test/items/big.jpg", "drop-srcset"],
      ["https://shop.test/items/lazy.jpg", "drop-html"],
    ],
  );
  assert.deepEqual(found[1], {
    url: "https://shop.test/items/big.jpg", kind: "image-url", source: "drop-srcset", priority: 1000,
    pageUrl: base, width: 0, height: 0, visible: true, explicit: true,
  });
});

test("entities are decoded in markup", () => {
  const [c] = finder.extractImageCandidatesFromHtml('<IMG SRC="/i.jpg?a=1&amp;amp;b=2">', base);
  assert.equal(c.url, "https://shop.test/i.jpg?a=1&b=2");
});

test("tracking pixels and explicit candidates", () => {
  const pixel = finder.candidate("p.gif", base, { width: 1, height: 1 });
  const pointed = finder.candidate("q.gif", base, { width: 1, height: 1, explicit: true });
  assert.deepEqual(finder.rankAndDedupe([pixel, pointed, null]).map((c) => c.url), ["https://shop.test/items/q.gif"]);
});

test("the area part of the score is capped", () => {
  const big = finder.candidate("big.jpg", base, { width: 1000, height: 1000 });
  const huge = finder.candidate("huge.jpg", base, { width: 2000, height: 2000 });
  const bonus = finder.candidate("bonus.jpg", base, { width: 1000, height: 1000, priority: 1 });
  // 105 each: equal scores keep their first-seen order, one point more leads.
  assert.deepEqual(finder.rankAndDedupe([big, huge, bonus]).map((c) => c.url.split("/").pop()), ["bonus.jpg", "big.jpg", "huge.jpg"]);
  assert.equal(finder.rankAndDedupe([big, huge], 1).length, 1);
});

test("a duplicate address keeps its place and the higher score", () => {
  const low = finder.candidate("a.jpg", base, { priority: 1 });
  const other = finder.candidate("b.jpg", base, { priority: 5 });
  const high = finder.candidate("a.jpg", base, { priority: 10, source: "later" });
  const ranked = finder.rankAndDupe([low, other, high]);
  assert.deepEqual(ranked.map((c) => [c.url.split("/").pop(), c.source]), [["a.jpg", "later"], ["b.jpg", "unknown"]]);
});

test("markup wins over URI lists", () => {
  const withImage = finder.dropCandidatesFromValues({
    html: '<a href="/product"><img src="/shoe.jpg"></a>', uriList: "https://shop.test/product", plain: "", base,
  });
  assert.deepEqual(withImage.map((c) => c.url), ["https://shop.test/shoe.jpg"]);
  const listOnly = finder.dropCandidatesFromValues({
    html: "", uriList: "# a comment\nhttps://shop.test/a\r\nhttps://shop.test/b.png", plain: "", base,
  });
  assert.deepEqual(listOnly.map((c) => [c.url, c.kind, c.source, c.priority]), [
    ["https://shop.test/a", "page-or-image", "drop-text", 900],
    ["https://shop.test/b.png", "page-or-image", "drop-text", 900],
  ]);
});

test("address normalisation", async (t) => {
  const cases = [
    ["a blob address stays itself", "blob:https://shop.test/1234", undefined, { url: "blob:https://shop.test/1234", kind: "blob" }],
    ["an image data address stays itself", "DATA:image/png;base64,AAAA", undefined, { url: "DATA:image/png;base64,AAAA", kind: "data" }],
    ["a data address of another type", "data:text/html,hi", base, null],
    ["a relative address without base", "/a.png", undefined, null],
    ["the fragment is removed", " 'https://shop.test/a.png#top' ", undefined, { url: "https://shop.test/a.png", kind: "image-url" }],
    ["another scheme", "ftp://shop.test/a.png", undefined, null],
    ["nothing", "", base, null],
  ];
  for (const [name, value, b, want] of cases) {
    await t.test(name, () => assert.deepEqual(finder.normalizeCandidateUrl(value, b), want));
  }
});
