import type { Plugin } from 'postcss';

export const DARK_THEME = ":root[data-theme='dark']";
export const SYSTEM_THEME = ":root[data-theme='system']";
export const DARK_PLATFORM = '(prefers-color-scheme: dark)';

// styles.css writes the dark palette once, for the explicit dark theme; the system theme takes
// the same block while the platform asks for dark. CSS has no selector for a media feature, so
// the second rule is made here rather than kept by hand.
export function systemThemeFollowsDarkPalette(): Plugin {
  return {
    postcssPlugin: 'system-theme-follows-dark-palette',
    Once(root, { atRule }) {
      root.walkRules(DARK_THEME, (rule) => {
        const media = atRule({ name: 'media', params: DARK_PLATFORM });
        media.append(rule.clone({ selector: SYSTEM_THEME }));
        rule.after(media);
      });
    },
  };
}
