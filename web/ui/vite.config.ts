import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import { readFileSync } from 'node:fs'

const uiVersion: string = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version

// The web view is Qt WebEngine 6.4, i.e. Chromium 102: nothing newer may reach it.
const target = 'chrome102'

export default defineConfig({
  plugins: [vue()],
  define: { __QV_UI_VERSION__: JSON.stringify(uiVersion) },
  clearScreen: false,
  // Development server on loopback only; the shipped program always uses the embedded build.
  server: { host: 'localhost', port: 1420, strictPort: true },
  esbuild: { target },
  build: {
    target,
    cssTarget: target,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 8192,
    // The program embeds exactly one script and one style sheet next to the page:
    // a single chunk, whose styles then form a single "index-<hash>.css".
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    setupFiles: ['src/testing/nodeGlobals.ts'],
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
    // The default 5 s is too short for a loaded 2-core machine (the suite runs beside the C++ tests).
    testTimeout: 30000,
  },
})
