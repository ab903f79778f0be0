/// <reference types="vitest/config" />
import { cpSync, existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { defineConfig, type IndexHtmlTransformContext, type Plugin } from 'vite';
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

// The main window's shell (App.vue and the router) is imported dynamically,
// so that the note window never runs it; the main window then fetches it only
// once the entry script has run. Hinting its files in index.html lets the
// window fetch and compile them while the entry script still loads.
function mainShellPreload(): Plugin {
  const shell = ['/src/App.vue', '/src/router.ts'];
  return {
    name: 'quillmark-main-shell-preload',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html: string, ctx: IndexHtmlTransformContext) {
        const bundle = ctx.bundle;
        if (!bundle) return [];
        const entry = ctx.chunk?.fileName;
        const scripts = new Set<string>();
        const styles = new Set<string>();
        const visit = (fileName: string) => {
          const chunk = bundle[fileName];
          if (!chunk || chunk.type !== 'chunk' || fileName === entry || scripts.has(fileName)) return;
          scripts.add(fileName);
          chunk.viteMetadata?.importedCss.forEach((css) => styles.add(css));
          chunk.imports.forEach(visit);
        };
        for (const chunk of Object.values(bundle)) {
          if (chunk.type === 'chunk' && shell.some((s) => chunk.facadeModuleId?.endsWith(s))) visit(chunk.fileName);
        }
        // The style sheets are only fetched here: applied from index.html they
        // would style the note window too; the shell applies them itself.
        return [
          ...[...scripts].map((f) => ({
            tag: 'link',
            attrs: { rel: 'modulepreload', crossorigin: true, href: `/${f}` },
            injectTo: 'head' as const,
          })),
          ...[...styles].map((f) => ({
            tag: 'link',
            attrs: { rel: 'preload', as: 'style', href: `/${f}` },
            injectTo: 'head' as const,
          })),
        ];
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [vue(), pdfjsAssets(), mainShellPreload()],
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
