// Checks on how the page's modules depend on each other, read from the sources as text.
import { describe, expect, it } from 'vitest';

const sources = import.meta.glob<string>('./*.{ts,tsx}', { query: '?raw', import: 'default', eager: true });

function readSources(): Map<string, string> {
  return new Map(Object.entries(sources).map(([path, text]) => [path.slice(2), text]));
}

const isTestFile = (name: string) => /\.test\.tsx?$|\.test-support\.ts$/.test(name);

// The local modules a source imports or re-exports from, type-only imports included.
function localImports(text: string, files: Map<string, string>): string[] {
  const found: string[] = [];
  for (const m of text.matchAll(/(?:^|\n)\s*(?:import|export)\b[^'";]*?(?:from\s*)?['"](\.\/[^'"]+)['"]/g)) {
    const base = m[1].slice(2);
    const name = [base, `${base}.ts`, `${base}.tsx`].find((n) => files.has(n));
    if (name) found.push(name);
  }
  return found;
}

// The first import circle found, as the chain of files that closes it; null when there is none.
function findImportCycle(files: Map<string, string>): string[] | null {
  const state = new Map<string, 'open' | 'done'>();
  const path: string[] = [];
  const visit = (name: string): string[] | null => {
    if (state.get(name) === 'done') return null;
    if (state.get(name) === 'open') return [...path.slice(path.indexOf(name)), name];
    state.set(name, 'open');
    path.push(name);
    for (const next of localImports(files.get(name) ?? '', files)) {
      const cycle = visit(next);
      if (cycle) return cycle;
    }
    path.pop();
    state.set(name, 'done');
    return null;
  };
  for (const name of [...files.keys()].sort()) {
    const cycle = visit(name);
    if (cycle) return cycle;
  }
  return null;
}

describe('import circles', () => {
  it.each([
    ['a two-file circle', { 'a.ts': "import { b } from './b';", 'b.tsx': "import type { A } from './a';" }, ['a.ts', 'b.tsx', 'a.ts']],
    [
      'a circle through a re-export',
      { 'a.ts': "import { c } from './c';", 'c.ts': "export { d } from './d';", 'd.ts': "import {\n  a,\n} from './a';" },
      ['a.ts', 'c.ts', 'd.ts', 'a.ts'],
    ],
    ['a chain without a circle', { 'a.ts': "import { b } from './b';\nimport './styles.css';", 'b.ts': "import { h } from 'preact';" }, null],
  ])('finds %s', (_, sources, expected) => {
    expect(findImportCycle(new Map(Object.entries(sources)))).toEqual(expected);
  });

  it('there are none among the page sources', () => {
    const files = readSources();
    expect(localImports(files.get('app.tsx')!, files)).toContain('views.tsx');
    expect(findImportCycle(files)).toBeNull();
  });
});

describe('commands', () => {
  it('only the api module sends them, through the bridge', () => {
    const senders = [...readSources()]
      .filter(([name, text]) => !isTestFile(name) && /\binvoke\s*[<(]/.test(text))
      .map(([name]) => name)
      .sort();
    expect(senders).toEqual(['api.ts', 'bridge.ts']);
  });
});
