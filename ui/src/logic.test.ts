import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  ToastSlot,
  UPDATE_IDLE,
  browserLanguage,
  formatBytes,
  mergePolled,
  reorderIds,
  tourShouldOpen,
  updateReducer,
  visibleProfiles,
  type Toast,
  type UpdateState,
} from './logic';
import { purgeAllToast } from './settings-dialog';
import { entry } from './fake-bridge.test-support';

describe('poll comparison', () => {
  const current = [entry('1'), entry('2'), entry('3')];

  it('keeps the very same list when nothing the poll watches changed', () => {
    const same = current.map((p) => ({ ...p, name: `${p.name} renamed elsewhere` }));
    expect(mergePolled(current, same)).toBe(current);
  });

  it('replaces only the entry whose running state flipped', () => {
    const next = current.map((p) => (p.id === '2' ? { ...p, isRunning: true } : { ...p }));
    const merged = mergePolled(current, next);
    expect(merged).not.toBe(current);
    expect(merged[0]).toBe(current[0]);
    expect(merged[1]).toBe(next[1]);
    expect(merged[2]).toBe(current[2]);
  });

  it('replaces an entry whose last launch changed', () => {
    const next = current.map((p) => (p.id === '3' ? { ...p, lastLaunchedAt: '2025-02-02T00:00:00Z' } : p));
    expect(mergePolled(current, next)[2].lastLaunchedAt).toBe('2025-02-02T00:00:00Z');
  });

  it('keeps a replaced profile until an explicit refresh, and takes a list of another length whole', () => {
    const swapped = [entry('1'), entry('9', { isRunning: true }), entry('3')];
    expect(mergePolled(current, swapped)).toBe(current);
    const longer = [...current, entry('4')];
    expect(mergePolled(current, longer)).toBe(longer);
  });
});

describe('drag order', () => {
  const ids = ['1', '2', '3', '4'];
  it.each([
    ['first onto third', '1', '3', ['2', '3', '1', '4']],
    ['fourth onto second', '4', '2', ['1', '4', '2', '3']],
    ['second onto fourth', '2', '4', ['1', '3', '4', '2']],
    ['third onto first', '3', '1', ['3', '1', '2', '4']],
  ])('%s', (_name, source, target, want) => {
    expect(reorderIds(ids, source, target)).toEqual(want);
  });

  it('moves nothing onto itself, without a source or with an unknown id', () => {
    expect(reorderIds(ids, '2', '2')).toBeNull();
    expect(reorderIds(ids, null, '2')).toBeNull();
    expect(reorderIds(ids, 'x', '2')).toBeNull();
    expect(reorderIds(ids, '2', 'x')).toBeNull();
  });

  it('shows a pending order first, then the rest of the kind in list order', () => {
    const list = [entry('1'), entry('2'), entry('c', { appKind: 'codex' }), entry('3')];
    expect(visibleProfiles(list, 'claude', ['3', '1']).map((p) => p.id)).toEqual(['3', '1', '2']);
    expect(visibleProfiles(list, 'codex', null).map((p) => p.id)).toEqual(['c']);
  });
});

describe('sizes and languages', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KiB'],
    [1048575, '1024.0 KiB'],
    [1048576, '1.0 MiB'],
    [1073741824, '1.00 GiB'],
    [5 * 1073741824 + 1073741824 / 4, '5.25 GiB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it.each([
    ['zh-CN', 'zh'],
    ['ZH-tw', 'zh'],
    ['ja-JP', 'ja'],
    ['en-US', 'en'],
    ['fr', 'en'],
    ['de-DE', 'en'],
    ['', 'en'],
    [undefined, 'en'],
  ])('browser language %s gives %s', (tag, lang) => {
    expect(browserLanguage(tag)).toBe(lang);
  });

  it('builds the purge-all toast', () => {
    expect(purgeAllToast({ bytesFreed: 1536, purged: ['a', 'b'], skippedRunning: [] }, 'en')).toEqual({
      tone: 'success',
      text: 'Purged 2 profile(s), freed 1.5 KiB',
    });
    expect(purgeAllToast({ bytesFreed: 0, purged: [], skippedRunning: ['A', 'B'] }, 'en').text).toBe(
      'Purged 0 profile(s), freed 0 B · Skipped (running): A, B',
    );
    expect(purgeAllToast({ bytesFreed: 0, purged: ['a'], skippedRunning: [] }, 'zh').text).toBe('已清理 1 个配置，释放 0 B');
    expect(purgeAllToast({ bytesFreed: 0, purged: [], skippedRunning: [] }, 'en')).toEqual({ tone: 'info', text: 'Nothing to purge' });
  });
});

describe('tour condition', () => {
  it.each([
    [false, false, 0, false],
    [true, false, 0, true],
    [true, true, 0, false],
    [true, false, 2, false],
  ])('loaded=%s completed=%s profiles=%d → %s', (loaded, completed, count, open) => {
    expect(tourShouldOpen(loaded, completed, count)).toBe(open);
  });
});

describe('update state machine', () => {
  const offered = { version: '1.2.0', currentVersion: '1.1.5', date: null, body: 'notes' };
  const run = (...actions: Parameters<typeof updateReducer>[1][]) => actions.reduce<UpdateState>(updateReducer, UPDATE_IDLE);

  it('a silent check leaves the status alone until it settles', () => {
    expect(run({ type: 'check', manual: false })).toEqual({ phase: 'checking', status: null, offered: null });
    expect(run({ type: 'check', manual: true }).status).toEqual({ key: 'updateChecking' });
  });

  it('walks check → available → downloading → ready', () => {
    const available = run({ type: 'check', manual: true }, { type: 'offered', update: offered });
    expect(available).toEqual({ phase: 'available', status: { key: 'updateAvailable', version: '1.2.0' }, offered });
    const downloading = updateReducer(available, { type: 'download' });
    expect(downloading.phase).toBe('downloading');
    expect(downloading.status).toEqual({ key: 'updateDownloading' });
    expect(updateReducer(downloading, { type: 'installed' })).toMatchObject({ phase: 'ready', status: { key: 'updateRestart' } });
  });

  it('reports failures and up-to-date, refuses to download nothing, resets', () => {
    expect(run({ type: 'check', manual: false }, { type: 'failed' })).toMatchObject({ phase: 'error', status: { key: 'updateError' } });
    expect(run({ type: 'check', manual: true }, { type: 'none' })).toEqual({ phase: 'up-to-date', status: { key: 'updateUpToDate' }, offered: null });
    expect(run({ type: 'download' })).toEqual(UPDATE_IDLE);
    expect(run({ type: 'offered', update: offered }, { type: 'reset' })).toEqual(UPDATE_IDLE);
  });
});

describe('toast slot', () => {
  afterEach(() => vi.useRealTimers());

  it('a second error replaces the first and lasts 8000 ms from its own appearance', () => {
    vi.useFakeTimers();
    const seen: (Toast | null)[] = [];
    const slot = new ToastSlot((t) => seen.push(t));
    slot.show('error', 'first');
    vi.advanceTimersByTime(5000);
    slot.show('error', 'second');
    expect(slot.current?.text).toBe('second');
    vi.advanceTimersByTime(7999);
    expect(slot.current?.text).toBe('second');
    vi.advanceTimersByTime(1);
    expect(slot.current).toBeNull();
    expect(seen.map((t) => t?.text ?? null)).toEqual(['first', 'second', null]);
  });

  it('information and success last 3600 ms', () => {
    vi.useFakeTimers();
    const slot = new ToastSlot(() => {});
    for (const tone of ['info', 'success'] as const) {
      slot.show(tone, tone);
      vi.advanceTimersByTime(3599);
      expect(slot.current?.tone).toBe(tone);
      vi.advanceTimersByTime(1);
      expect(slot.current).toBeNull();
    }
  });
});
