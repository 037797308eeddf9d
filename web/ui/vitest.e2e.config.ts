import { defineConfig } from 'vitest/config'

// QV_TEST_TIME_FACTOR (ctest passes it; slow builds raise it) scales the limits.
const factor = Math.max(1, Number(process.env.QV_TEST_TIME_FACTOR) || 1)

// Page tests: the built interface in Debian's Chromium, one browser per file.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    // Generous: a busy machine makes Chromium slow, and a limit is for a hang.
    testTimeout: 120_000 * factor,
    hookTimeout: 120_000 * factor,
    fileParallelism: false,
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
  },
})
