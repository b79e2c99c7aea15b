/// <reference types="vitest/config" />
import { writeFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig, type Plugin } from 'vite'
import vue from '@vitejs/plugin-vue'

// Writes bundle-packages.json beside this file (not into dist, which the program embeds): the
// folders of the npm packages whose code the bundle holds, for the Debian copyright file that
// scripts/package.sh makes. Type-only packages never become modules, so they are not listed.
function listBundledPackages(): Plugin {
  return {
    name: 'quillfen-bundled-packages',
    apply: 'build',
    generateBundle(_, bundle) {
      const folders = new Set<string>()
      for (const chunk of Object.values(bundle)) {
        if (chunk.type !== 'chunk') continue
        for (const id of Object.keys(chunk.modules)) {
          // From the first node_modules on, so that a nested copy keeps its own folder.
          const folder = /\/(node_modules\/.*node_modules\/(?:@[^/]+\/)?[^/]+|node_modules\/(?:@[^/]+\/)?[^/]+)/
            .exec(id)?.[1]
          if (folder) folders.add(folder)
        }
      }
      const list = fileURLToPath(new URL('./bundle-packages.json', import.meta.url))
      writeFileSync(list, JSON.stringify([...folders].sort(), null, 2) + '\n')
    },
  }
}

// The bridge (build/quillfen-bridge) checks that the Host of every API request is a loopback
// address with its own port, so the dev server rewrites the origin when it forwards /api.
const bridge = process.env.QUILLFEN_BRIDGE ?? 'http://127.0.0.1:1421'

export default defineConfig({
  plugins: [vue(), listBundledPackages()],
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
    // The components' style entries import style sheets, which only Vite (not Node) can load.
    server: { deps: { inline: [/element-plus\/es\/components\/[^/]+\/style\/css/] } },
  },
})
