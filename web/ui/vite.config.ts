import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import elementOnDemand from './tools/elementOnDemand'
import firstView from './tools/firstView'
import { readFileSync } from 'node:fs'

const uiVersion: string = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')).version

// The web view is Qt WebEngine 6.4, i.e. Chromium 102: nothing newer may reach it.
const target = 'chrome102'

export default defineConfig({
  plugins: [vue(), elementOnDemand(), firstView()],
  define: { __QV_UI_VERSION__: JSON.stringify(uiVersion) },
  clearScreen: false,
  // Development server on loopback only; the shipped program always uses the embedded build.
  server: { host: 'localhost', port: 1420, strictPort: true },
  esbuild: { target },
  // The page loads the entry ("index-<hash>.js" and its "index-<hash>.css") with
  // what every window needs; each route, the dialogs and pages the first view
  // does not draw, and the libraries only they use are chunks of their own,
  // fetched when first needed.
  build: {
    target,
    cssTarget: target,
    modulePreload: { polyfill: false },
    chunkSizeWarningLimit: 8192,
    // A chunk of a few bytes (a helper that lazy chunks share) would cost a fetch of its
    // own and compress to more than it holds: such chunks join one loaded with them.
    rollupOptions: { output: { experimentalMinChunkSize: 1024 } },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts', 'tools/**/*.test.ts'],
    setupFiles: ['src/testing/nodeGlobals.ts'],
    // Element Plus through the transform, so that its components' style imports
    // resolve (the first view's server render imports them).
    server: { deps: { inline: ['element-plus'] } },
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
    // The default 5 s is too short for a loaded 2-core machine (the suite runs beside the C++ tests).
    testTimeout: 30000,
  },
})
