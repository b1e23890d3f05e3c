// @vitest-environment node
// Every foreground of the palette against the backgrounds it is drawn on, in both themes:
// 4.5:1 for text, 3:1 for glyphs, rings and marks (WCAG AA).
import postcss from 'postcss';
import { describe, expect, it } from 'vitest';
import styles from './styles.css?raw';

function palette(selectors: string[]): Record<string, string> {
  const out: Record<string, string> = {};
  postcss.parse(styles).walkRules((rule) => {
    if (rule.parent?.type !== 'root') return;
    const names = rule.selectors.map((s) => s.trim());
    if (!names.some((n) => selectors.includes(n))) return;
    rule.walkDecls(/^--/, (d) => {
      out[d.prop] = d.value.trim();
    });
  });
  return out;
}

// The light palette is the base of both; the dark block overrides it.
const THEMES = {
  light: palette([':root', ":root[data-theme='light']"]),
  dark: { ...palette([':root', ":root[data-theme='light']"]), ...palette([":root[data-theme='dark']"]) },
};

function rgb(value: string): [number, number, number] {
  const hex = /^#([0-9a-f]{6}|[0-9a-f]{3})$/i.exec(value);
  if (!hex) throw new Error(`not a solid colour: ${value}`);
  const h = hex[1].length === 3 ? [...hex[1]].map((c) => c + c).join('') : hex[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16)) as [number, number, number];
}

const channel = (c: number) => {
  const s = c / 255;
  return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
};
const luminance = (value: string) => {
  const [r, g, b] = rgb(value).map(channel);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
export function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const TEXT = 4.5;
const MARK = 3;
// [foreground, backgrounds, minimum]; a literal colour stands for itself.
const PAIRS: [string, string[], number][] = [
  ['--text', ['--bg', '--surface', '--soft', '--hover'], TEXT],
  ['--muted', ['--bg', '--surface', '--soft', '--err-bg', '--stop-bg'], TEXT],
  ['--text', ['--err-bg', '--stop-bg'], TEXT],
  ['--link', ['--surface', '--bg'], TEXT],
  ['--run-text', ['--run-bg'], TEXT],
  ['--stop-text', ['--stop-bg'], TEXT],
  ['--err-text', ['--err-bg', '--surface'], TEXT],
  ['--ok-fg', ['--ok-bg'], TEXT],
  ['#ffffff', ['--accent-fill', '--danger-fill'], TEXT],
  ['--reclaim', ['--soft'], TEXT],
  ['--glyph-claude', ['--surface', '--soft', '--bg'], MARK],
  ['--glyph-codex', ['--surface', '--soft', '--bg'], MARK],
  ['--glyph-codex-core', ['--glyph-codex'], MARK],
  ['--selected-ring', ['--soft', '--surface'], MARK],
  ['--accent', ['--bg', '--surface'], MARK],
];

describe('palette contrast', () => {
  it('computes the known ratios', () => {
    expect(contrast('#000000', '#ffffff')).toBeCloseTo(21, 5);
    expect(contrast('#777777', '#ffffff')).toBeCloseTo(4.48, 2);
    expect(contrast('#0f0f10', '#1d2029')).toBeLessThan(1.3);
  });

  for (const [theme, colours] of Object.entries(THEMES)) {
    it.each(PAIRS)(`${theme}: %s on %j reaches %s:1`, (fg, bgs, min) => {
      const value = (name: string) => (name.startsWith('#') ? name : colours[name]);
      for (const bg of bgs) {
        expect(value(fg), fg).toBeDefined();
        expect(value(bg), bg).toBeDefined();
        expect(contrast(value(fg), value(bg)), `${fg} ${value(fg)} on ${bg} ${value(bg)}`).toBeGreaterThanOrEqual(min);
      }
    });
  }
});
