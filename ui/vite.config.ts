import { defineConfig } from 'vitest/config';
import preact from '@preact/preset-vite';
import type { Plugin as CssPlugin } from 'postcss';

// styles.css writes the dark palette once, for the explicit dark theme; the system theme takes
// the same block while the platform asks for dark.
function systemThemeFollowsDarkPalette(): CssPlugin {
  return {
    postcssPlugin: 'system-theme-follows-dark-palette',
    Once(root, { atRule }) {
      root.walkRules(":root[data-theme='dark']", (rule) => {
        const media = atRule({ name: 'media', params: '(prefers-color-scheme: dark)' });
        media.append(rule.clone({ selector: ":root[data-theme='system']" }));
        rule.after(media);
      });
    },
  };
}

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
  },
});
