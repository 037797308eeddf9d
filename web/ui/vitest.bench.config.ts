import { defineConfig } from 'vitest/config'

// Benchmarks of the built application (inside the lab, under X): run by hand,
// never by the test suite.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['real/**/*.bench.ts'],
    testTimeout: 900_000,
    hookTimeout: 120_000,
    cache: false,
  },
})
