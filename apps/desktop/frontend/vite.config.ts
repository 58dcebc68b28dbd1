import { resolve } from "node:path";
import { defineConfig } from "vitest/config";
import { bundledLicences } from "./tools/licenses";

// Two pages with fixed paths: the main window's and the capture windows'.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  plugins: [bundledLicences(__dirname, "apps/desktop/frontend/node_modules")],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    modulePreload: { polyfill: false },
    rollupOptions: {
      onwarn(warning, warn) {
        // The query library marks its modules for server rendering, which a page has no use for.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
      input: {
        main: resolve(__dirname, "index.html"),
        screenshot: resolve(__dirname, "screenshot.html"),
      },
    },
  },
  server: { port: 1420, strictPort: true },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx", "tools/**/*.test.ts"],
    // The tests wait for what they expect; the bound only ends a hung one,
    // sized for a loaded two-core machine beside the browser tests.
    testTimeout: 60_000,
  },
});
