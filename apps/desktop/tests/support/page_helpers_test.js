// The end-to-end tests' page-helper script as the harness uses it: its text
// put before a test's script inside one async function body. Its path, and
// the release page's folder, come from the environment CTest sets.
"use strict";
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");

const script = fs.readFileSync(process.env.LUMENARCH_PAGE_HELPERS, "utf8");
const AsyncFunction = (async () => {}).constructor;
const run = (body) => new AsyncFunction(script + "\n" + body)();

test("every export is a name of the test's script", async () => {
  const exported = await run("return Object.keys(lumenarchPage);");
  assert.ok(exported.includes("until") && exported.includes("openProject"), exported.join(" "));
  const missing = await run(
    "return Object.keys(lumenarchPage).filter((k) => { try { return eval(k) !== lumenarchPage[k]; } catch { return true; } });",
  );
  assert.deepEqual(missing, []);
});

test("until answers the first truthy value, awaited, and names what timed out", async () => {
  assert.equal(await run("let n = 0; return until('three', async () => ++n >= 3 && n);"), 3);
  await assert.rejects(run("return until('the thing', () => false, 60);"), /timed out waiting for the thing/);
});

test("nothing of the helpers is in the release page", () => {
  const dist = process.env.LUMENARCH_FRONTEND_DIST;
  const files = fs.readdirSync(dist, { recursive: true }).filter((f) => /\.(js|html)$/.test(f));
  assert.ok(files.length > 0, "no page in " + dist);
  for (const f of files) {
    const text = fs.readFileSync(path.join(dist, f), "utf8");
    assert.ok(!text.includes("lumenarchPage") && !text.includes("timed out waiting for"), f);
  }
});
