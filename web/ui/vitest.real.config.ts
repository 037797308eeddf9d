import { defineConfig } from 'vitest/config'

// QV_TEST_TIME_FACTOR (ctest passes it; slow builds raise it) scales the limits.
const factor = Math.max(1, Number(process.env.QV_TEST_TIME_FACTOR) || 1)

// The real run of the built application (inside the lab, under X).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['real/**/*.real.ts'],
    testTimeout: 150_000 * factor,
    hookTimeout: 60_000 * factor,
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
  },
})
