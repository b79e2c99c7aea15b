/// <reference types="vitest/config" />
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The bridge (build/quillfen-bridge) checks that the Host of every API request is a loopback
// address with its own port, so the dev server rewrites the origin when it forwards /api.
const bridge = process.env.QUILLFEN_BRIDGE ?? 'http://127.0.0.1:1421'

export default defineConfig({
  plugins: [vue()],
  // Relative asset paths: the desktop app serves the page from its own URI scheme.
  base: './',
  define: {
    __VUE_OPTIONS_API__: 'true',
    __VUE_PROD_DEVTOOLS__: 'false',
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    __VUE_I18N_FULL_INSTALL__: 'true',
    __VUE_I18N_LEGACY_API__: 'false',
    __INTLIFY_PROD_DEVTOOLS__: 'false',
  },
  server: {
    port: 1420,
    strictPort: true,
    host: '127.0.0.1',
    proxy: {
      '/api': { target: bridge, changeOrigin: true },
    },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    chunkSizeWarningLimit: 2000,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.ts'],
    // The page logs every command's answer; keep that for failing tests only.
    silent: 'passed-only',
    // Loading Element Plus in a suite's setup takes seconds while a build shares the machine.
    hookTimeout: 60000,
  },
})
