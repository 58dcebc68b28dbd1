import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

// The end-to-end tests' page helpers as one plain script, out of dist so
// the release page never carries them. The harness puts the text before a
// test's own script inside one function body, so every export is also
// declared as a name of its own after the bundle.
const exportsAsNames = (global: string): Plugin => ({
  name: "page-helper-names",
  generateBundle(_options, bundle) {
    for (const chunk of Object.values(bundle))
      if (chunk.type === "chunk" && chunk.isEntry)
        chunk.code += `\nconst { ${chunk.exports.join(", ")} } = ${global};\n`;
  },
});

export default defineConfig({
  logLevel: "warn",
  publicDir: false,
  plugins: [exportsAsNames("lumenarchPage")],
  build: {
    outDir: "dist-test",
    emptyOutDir: true,
    target: "es2022",
    minify: false,
    reportCompressedSize: false,
    lib: {
      entry: resolve(__dirname, "src/test/e2e/page.ts"),
      name: "lumenarchPage",
      formats: ["iife"],
      fileName: () => "page-helpers.js",
    },
  },
});
