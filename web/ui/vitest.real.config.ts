import { defineConfig } from 'vitest/config'

// The real run of the built application (inside the lab, under X).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['real/**/*.real.ts'],
    testTimeout: 150_000,
    hookTimeout: 60_000,
    // No results file shared by runs side by side (one may read it half written).
    cache: false,
  },
})
