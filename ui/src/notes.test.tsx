import { cleanup, render } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { filterRows, homeFolder, nameTaken, parseNotes, shellQuote, terminalCommand, updateReducer, UPDATE_IDLE } from './logic';
import { purgeAllToast } from './settings-dialog';
import { ReleaseNotes } from './update-dialog';
import { entry } from './fake-bridge.test-support';

afterEach(cleanup);

describe('release notes', () => {
  it('reads paragraphs, lists and http(s) links, and nothing else', () => {
    const body = '## 1.2.0\nFaster start.\nSee [the notes](https://example.com/n).\n\n- one\n- two [x](javascript:alert(1))\n  continued\n\n1. first\n2. second <https://a.example/>';
    expect(parseNotes(body)).toEqual([
      { kind: 'p', parts: [{ text: '1.2.0 Faster start. See ' }, { text: 'the notes', href: 'https://example.com/n' }, { text: '.' }] },
      { kind: 'ul', items: [[{ text: 'one' }], [{ text: 'two [x](javascript:alert(1)) continued' }]] },
      { kind: 'ol', items: [[{ text: 'first' }], [{ text: 'second ' }, { text: 'https://a.example/', href: 'https://a.example/' }]] },
    ]);
  });

  it('renders markup in the body as text, never as elements', () => {
    const { container } = render(<ReleaseNotes body={'<img src=x onerror=alert(1)> **bold**\n\n- [ok](http://example.com/)'} />);
    expect(container.querySelector('img')).toBeNull();
    expect(container.querySelector('p')!.textContent).toBe('<img src=x onerror=alert(1)> **bold**');
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => [a.textContent, a.getAttribute('href')])).toEqual([['ok', 'http://example.com/']]);
    expect(container.querySelectorAll('ul > li')).toHaveLength(1);
  });
});

describe('small rules', () => {
  it.each([
    ['Work', "'Work'"],
    ["Ann's", "'Ann'\\''s'"],
    ['a b $HOME `x`', "'a b $HOME `x`'"],
    ["''", "''\\'''\\'''"],
  ])('quotes %s for the shell as %s', (text, quoted) => {
    expect(shellQuote(text)).toBe(quoted);
  });

  it('runs the quoted name through a real shell unchanged', async () => {
    type Exec = (file: string, args: string[], options: { encoding: 'utf8' }) => string;
    const { execFileSync } = (await import(/* @vite-ignore */ 'node:child_process' as string)) as { execFileSync: Exec };
    for (const name of ["Ann's \"work\"", 'a $HOME `id` \\ b', "''"]) {
      expect(execFileSync('/bin/sh', ['-c', `printf %s ${shellQuote(name)}`], { encoding: 'utf8' })).toBe(name);
    }
    expect(terminalCommand('Work')).toBe("lumenary exec 'Work'");
  });

  it.each([
    [{ appSupportRoot: '/home/ann/.local/share/Lumenary' }, '/home/ann'],
    [{ appSupportRoot: '/Users/ann/Library/Application Support/Lumenary' }, '/Users/ann'],
    [{ appSupportRoot: '/data/Lumenary' }, '~'],
    [{ appSupportRoot: '/x', home: '/home/bo' }, '/home/bo'],
  ])('the home folder of %j is %s', (shell, home) => {
    expect(homeFolder(shell)).toBe(home);
  });

  it('finds a taken name among the same kind, ignoring ASCII case and the profile itself', () => {
    const list = [entry('1', { name: 'Work' }), entry('2', { name: 'Ünï', appKind: 'codex' })];
    expect(nameTaken(list, 'claude', ' work ', null)).toBe(true);
    expect(nameTaken(list, 'claude', 'work', '1')).toBe(false);
    expect(nameTaken(list, 'claude-cli', 'Work', null)).toBe(false);
    expect(nameTaken(list, 'codex', 'ünï', null)).toBe(false);
    expect(nameTaken(list, 'codex', 'Ünï', null)).toBe(true);
    expect(nameTaken(list, 'claude', '  ', null)).toBe(false);
  });

  it('filters rows by name and running state', () => {
    const rows = [entry('1', { name: 'Alpha' }), entry('2', { name: 'beta', isRunning: true }), entry('3', { name: 'ALPHABET', isRunning: true })];
    expect(filterRows(rows, ' alpha ', false).map((p) => p.id)).toEqual(['1', '3']);
    expect(filterRows(rows, '', true).map((p) => p.id)).toEqual(['2', '3']);
    expect(filterRows(rows, 'alpha', true).map((p) => p.id)).toEqual(['3']);
  });

  it('names why each profile was skipped by a purge, and reads an older reply too', () => {
    const skipped = [
      { id: 'a', name: 'A', reason: 'running' },
      { id: 'b', name: 'B', reason: 'outside' },
    ];
    expect(purgeAllToast({ bytesFreed: 0, purged: ['C'], skippedRunning: ['A'], skipped }, 'en').text).toBe(
      "Purged 1 profile(s), freed 0 B · Skipped: A (running), B (outside Lumenary's folder)",
    );
    expect(purgeAllToast({ bytesFreed: 0, purged: [], skippedRunning: [], skipped: [skipped[1]] }, 'ja').text).toBe(
      '0 件のプロファイルを削除し、解放した容量： 0 B · スキップ： B (Lumenary のフォルダの外)',
    );
    expect(purgeAllToast({ bytesFreed: 0, purged: [], skippedRunning: ['A'] }, 'en').text).toBe('Purged 0 profile(s), freed 0 B · Skipped (running): A');
  });

  it('a copy not offered updates is its own state, with the reason', () => {
    const state = updateReducer(updateReducer(UPDATE_IDLE, { type: 'check', manual: true }), { type: 'unavailable', reason: 'updates are not offered: x' });
    expect(state).toEqual({ phase: 'unavailable', status: { key: 'updateUnavailable', detail: 'updates are not offered: x' }, offered: null });
  });
});
