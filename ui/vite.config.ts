import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import { systemThemeFollowsDarkPalette } from './scripts/system-dark-palette';

// The page is served both from the desktop program's own scheme and from the loopback bridge,
// so every asset is addressed relative to index.html.
export default defineConfig({
  base: './',
  plugins: [preact({ devtoolsInProd: false, prefreshEnabled: false })],
  css: { postcss: { plugins: [systemThemeFollowsDarkPalette()] } },
  build: {
    outDir: process.env.LUMENARY_PAGE_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2020',
    modulePreload: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    // Style sheets read as text by tests keep their text.
    css: { include: [/\.css\?raw$/] },
  },
});
