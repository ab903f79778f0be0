/// <reference types="vitest/config" />
import { cpSync, existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig, type Plugin } from 'vite';
import vue from '@vitejs/plugin-vue';

// pdf.js loads its worker, character maps, standard fonts and image
// decoders by address at run time; they are copied beside the build under
// /pdfjs/.
function pdfjsAssets(): Plugin {
  let outDir = 'dist';
  return {
    name: 'quillmark-pdfjs-assets',
    apply: 'build',
    configResolved(config) {
      outDir = resolve(config.root, config.build.outDir);
    },
    closeBundle() {
      const from = resolve(import.meta.dirname, 'node_modules/pdfjs-dist');
      for (const dir of ['cmaps', 'standard_fonts', 'wasm']) {
        const src = resolve(from, dir);
        if (!existsSync(src)) throw new Error(`pdfjs-dist has no ${dir}`);
        cpSync(src, resolve(outDir, 'pdfjs', dir), { recursive: true });
      }
      cpSync(resolve(from, 'build/pdf.worker.min.mjs'), resolve(outDir, 'pdfjs/pdf.worker.min.mjs'));
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [vue(), pdfjsAssets()],
  build: {
    target: 'es2022',
    // Assets stay files: the security policy and the embedding both expect
    // every byte to come from a file of the build.
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    sourcemap: false,
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.ts'],
    env: { TZ: 'Asia/Shanghai' },
    // The shared build machine is often busy; no test here is about speed.
    testTimeout: 20000,
  },
});
