import { defineConfig } from 'vite';

// JSX goes through esbuild's automatic runtime; the page is served by the
// desktop shell from the program itself, so every asset is a file of the
// bundle (no inline scripts: the shell's policy forbids them).
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      onwarn(warning: { code?: string }, warn: (w: { code?: string }) => void) {
        // React Router marks its modules "use client"; that is meaningless in a plain bundle.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['test/setup.ts'],
    // The suite runs beside the C++ tests, on as few as two cores: a slow
    // start of a test file must not read as a failure.
    testTimeout: 30000,
    hookTimeout: 30000,
  },
} as never);
