import { defineConfig } from 'vitest/config'

// Page tests: the built interface in Debian's Chromium, one browser per file.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    // Generous: a busy machine makes Chromium slow, and a limit is for a hang.
    testTimeout: 120_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
  },
})
