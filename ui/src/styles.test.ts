// @vitest-environment node
import postcss, { type Rule } from 'postcss';
import { describe, expect, it } from 'vitest';
import { DARK_PLATFORM, DARK_THEME, SYSTEM_THEME, systemThemeFollowsDarkPalette } from '../scripts/system-dark-palette';
import styles from './styles.css?raw';

const declarations = (rule: Rule | undefined) => rule?.nodes.map((n) => n.toString()) ?? [];

describe('theme palettes', () => {
  it('the system theme under a dark platform takes exactly the dark theme palette, and only there', async () => {
    expect(styles.length).toBeGreaterThan(1000);
    const root = (await postcss([systemThemeFollowsDarkPalette()]).process(styles, { from: undefined })).root;
    const rules: { selector: string; media: string | null; rule: Rule }[] = [];
    root.walkRules((rule) => {
      const parent = rule.parent;
      const media = parent?.type === 'atrule' ? (parent as unknown as { params: string }).params : null;
      rules.push({ selector: rule.selector, media, rule });
    });
    const dark = rules.filter((r) => r.selector === DARK_THEME);
    const system = rules.filter((r) => r.selector.includes(SYSTEM_THEME));
    expect(dark).toHaveLength(1);
    expect(system.map((r) => r.media)).toEqual([DARK_PLATFORM]);
    expect(declarations(dark[0].rule)).toContain('--bg: #161820');
    expect(declarations(system[0].rule)).toEqual(declarations(dark[0].rule));
  });
});
