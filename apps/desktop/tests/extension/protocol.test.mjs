// The extension's messages: which images go by URL and which as bytes, and
// the texts it sends to the collector.
import assert from "node:assert/strict";
import { test } from "node:test";

import * as P from "../../resources/extension/protocol.js";

test("route: the program downloads public web images, the browser uploads the rest", () => {
  const cases = [
    ["public https", "https://example.com/a.png", "url"],
    ["public http with port", "http://img.example.org:8080/x/y.jpg?s=1", "url"],
    ["public IPv4 literal", "http://172.32.0.1/a.png", "url"],
    ["shared address space edge", "http://100.128.0.1/a.png", "url"],
    ["loopback", "http://127.0.0.1:4000/a.png", "blob"],
    ["localhost any case", "http://LocalHost/a.png", "blob"],
    ["sub-localhost", "http://foo.localhost/a.png", "blob"],
    ["private 10/8", "http://10.1.2.3/a.png", "blob"],
    ["private 172.16/12", "http://172.16.0.1/a.png", "blob"],
    ["private 192.168/16", "http://192.168.1.1/a.png", "blob"],
    ["link local", "http://169.254.1.1/a.png", "blob"],
    ["carrier NAT", "http://100.64.0.1/a.png", "blob"],
    ["unspecified", "http://0.0.0.0/a.png", "blob"],
    ["multicast", "http://224.0.0.1/a.png", "blob"],
    ["IPv6 loopback", "http://[::1]/a.png", "blob"],
    ["IPv6 link local", "http://[fe80::1]/a.png", "blob"],
    ["IPv6 unique local", "http://[fd00::1]/a.png", "blob"],
    ["IPv4-mapped loopback", "http://[::ffff:127.0.0.1]/a.png", "blob"],
    ["IPv6 public", "http://[2001:db8::1]/a.png", "url"],
    ["data image", "data:image/png;base64,iVBORw0KGgo=", "blob"],
    ["data not an image", "data:text/html,<b>x</b>", null],
    ["blob", "blob:https://example.com/4f1c", "blob"],
    ["file", "file:///home/u/a.png", null],
    ["extension page", "chrome-extension://abc/i.png", null],
    ["empty", "", null],
    ["not a URL", "a.png", null],
  ];
  for (const [name, url, want] of cases) assert.equal(P.route(url), want, name);
});

test("save and batch messages carry the page only when it is a web page", () => {
  assert.deepEqual(JSON.parse(P.saveMessage("https://e.com/a.png", "https://e.com/p")), {
    type: "save", url: "https://e.com/a.png", page_url: "https://e.com/p",
  });
  assert.deepEqual(JSON.parse(P.saveMessage("https://e.com/a.png", "chrome://newtab/")), { type: "save", url: "https://e.com/a.png" });
  const batch = JSON.parse(P.batchMessage([{ url: "https://e.com/1.png", index: 4 }, { url: "https://e.com/2.png", index: 9 }], "https://e.com/p"));
  assert.deepEqual(batch, {
    type: "save_batch",
    page_url: "https://e.com/p",
    items: [
      { url: "https://e.com/1.png", index: 4, media_kind: "image" },
      { url: "https://e.com/2.png", index: 9, media_kind: "image" },
    ],
  });
});

test("batches hold 1 to 100 images, longer selections are split", () => {
  const items = Array.from({ length: 250 }, (_, i) => ({ url: `https://e.com/${i}.png`, index: i }));
  const parts = P.chunk(items);
  assert.deepEqual(parts.map((p) => p.length), [100, 100, 50]);
  assert.equal(parts[2][0].index, 200);
  assert.doesNotThrow(() => P.batchMessage(parts[0], ""));
  assert.throws(() => P.batchMessage(items.slice(0, 101), ""), RangeError);
  assert.throws(() => P.batchMessage([], ""), RangeError);
});

test("an upload's announcement stays small whatever the image's address", () => {
  const payload = "A".repeat(3 * 1024 * 1024);
  const cases = [
    {
      name: "data image named by its header",
      input: { requestedUrl: `data:image/png;base64,${payload}`, effectiveUrl: `data:image/png;base64,${payload}`, pageUrl: "https://e.com/p", contentType: "image/png" },
      want: { type: "save_blob", requested_url: "data:image/png;base64", page_url: "https://e.com/p", file_name: "image.png", content_type: "image/png" },
    },
    {
      name: "redirected loopback image keeps both addresses",
      input: { requestedUrl: "http://127.0.0.1:9/a", effectiveUrl: "http://127.0.0.1:9/pics/cat.webp", pageUrl: "http://127.0.0.1:9/", contentType: "image/webp" },
      want: { type: "save_blob", requested_url: "http://127.0.0.1:9/a", effective_url: "http://127.0.0.1:9/pics/cat.webp", page_url: "http://127.0.0.1:9/", file_name: "cat.webp", content_type: "image/webp" },
    },
    {
      name: "blob without a web page",
      input: { requestedUrl: "blob:https://e.com/1234", effectiveUrl: "blob:https://e.com/1234", pageUrl: "about:blank", contentType: "image/jpeg" },
      want: { type: "save_blob", requested_url: "blob:https://e.com/1234", file_name: "image.jpg", content_type: "image/jpeg" },
    },
  ];
  for (const { name, input, want } of cases) assert.deepEqual(JSON.parse(P.blobMetadata(input)), want, name);
  const huge = P.blobMetadata({ requestedUrl: `https://e.com/${"x".repeat(70000)}`, pageUrl: `https://e.com/?${"q".repeat(70000)}` });
  assert.ok(huge.length <= 65536, `announcement of ${huge.length} bytes`);
});

test("file names come from the URL, with an extension from the media type", () => {
  const cases = [
    ["last segment kept", "https://e.com/a/b/photo.jpeg", "image/png", "photo.jpeg"],
    ["extension added", "https://e.com/img/12345", "image/webp", "12345.webp"],
    ["escaped name decoded", "https://e.com/%E5%9B%BE%E7%89%87.png", "", "图片.png"],
    ["unsafe characters replaced", "https://e.com/a%3Ab%22c.gif", "image/gif", "a_b_c.gif"],
    ["no segment", "https://e.com/", "image/svg+xml; charset=utf-8", "image.svg"],
    ["not a web URL", "blob:https://e.com/77", "image/png", "image.png"],
  ];
  for (const [name, url, type, want] of cases) assert.equal(P.fileNameFor(url, type), want, name);
});

test("data: URLs decode to their bytes and media type", () => {
  const png = P.decodeDataUrl("data:image/png;base64,iVBORw0K\nGgo=");
  assert.equal(png.contentType, "image/png");
  assert.deepEqual([...png.bytes], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const svg = P.decodeDataUrl("data:image/svg+xml,%3Csvg%2F%3E");
  assert.equal(new TextDecoder().decode(svg.bytes), "<svg/>");
  assert.equal(P.decodeDataUrl("https://e.com/a.png"), null);
});

test("replies read as the user sees them", () => {
  const cases = [
    ["saved", '{"asset_id":"01J","name":"猫","ok":true}', true, "已保存：猫"],
    ["refused", '{"error":"media: download is not a supported image","ok":false}', false, "未保存：media: download is not a supported image"],
    ["whole batch", '{"ok":true,"results":[{},{}],"saved":2,"total":2}', true, "已保存 2 张图片"],
    ["part of a batch", '{"ok":false,"results":[{},{},{}],"saved":1,"total":3}', false, "已保存 1 / 3 张图片"],
    ["not JSON", "pong", false, "未保存：程序的回复无法读取"],
  ];
  for (const [name, text, ok, words] of cases) {
    const r = P.readReply(text);
    assert.equal(!!r.ok, ok, name);
    assert.equal(P.summary(r), words, name);
  }
});

test("only downloads the browser may do better are retried as uploads", () => {
  const cases = [
    ["private address", "media: unsafe or invalid download url", true],
    ["redirect stopped", "media: download https://e.com/a status 302 Found", true],
    ["signed-in page", "media: download https://e.com/a status 403 Forbidden", true],
    ["server error", "media: download https://e.com/a status 500 Internal Server Error", false],
    ["not an image", "media: download is not a supported image", false],
    ["database", "db: disk I/O error", false],
  ];
  for (const [name, error, want] of cases) assert.equal(P.worthUploading({ ok: false, error }), want, name);
  assert.equal(P.worthUploading({ ok: true }), false);
});
