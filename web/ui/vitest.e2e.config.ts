import { defineConfig } from 'vitest/config'

// Page tests: the built interface in Debian's Chromium, one browser per file.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    fileParallelism: false,
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
  },
})
