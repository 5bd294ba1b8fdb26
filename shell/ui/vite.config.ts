import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The shell embeds the build output keyed by URL path, so every asset must be
// a file of its own (no inlining) and named "<base>-<hash>.<ext>".
export default defineConfig({
  plugins: [react()],
  base: '/',
  build: {
    outDir: process.env.TAVREL_UI_OUT ?? 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // Qt WebEngine 6.4 is Chromium 102.
    target: 'chrome102',
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'node',
  },
});
