import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from './app';
import { FakeBridge, entry } from './fake-bridge.test-support';
import { FALLBACK_SHELL_STATE } from './logic';
import type { ShellState } from './types';

async function flush() {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
}

async function start(bridge: FakeBridge) {
  const utils = render(<App bridge={bridge} />);
  await flush();
  return utils;
}

const row = (id: string) => document.querySelector<HTMLElement>(`[data-profile-id="${id}"]`)!;
const rowsShown = () => [...document.querySelectorAll<HTMLElement>('li.profile-row')].map((li) => li.dataset.profileId);
const toastText = () => document.querySelector('.toast-text')?.textContent ?? null;
const toastDetail = () => document.querySelector('.toast-detail')?.textContent ?? null;
const pressed = () => screen.getAllByRole('button', { pressed: true })[0]?.getAttribute('aria-label');
const linux: ShellState = {
  ...FALLBACK_SHELL_STATE,
  platform: 'linux',
  appSupportRoot: '/home/ann/.local/share/Lumenary',
  apps: FALLBACK_SHELL_STATE.apps.map((a) => ({
    ...a,
    wrapperRoot: '/home/ann/.local/share/Lumenary/Wrappers',
    platformSupport: { ...a.platformSupport, platform: 'linux', wrapperLabel: 'launcher' },
  })),
};

async function advance(ms: number) {
  await act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
  await flush();
}

beforeEach(() => {
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
  vi.useFakeTimers({ shouldAdvanceTime: false });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('first run', () => {
  it.each([
    ['en-US', false, 'zh', 'Create your first profile', 'en'],
    ['ja-JP', false, 'zh', '最初のプロファイルを作成', 'ja'],
    ['zh-TW', false, 'zh', '新建第一个配置', 'zh'],
    ['de-DE', false, 'zh', 'Create your first profile', 'en'],
    ['en-US', true, 'zh', '新建第一个配置', 'zh'],
    ['zh-CN', true, 'ja', '最初のプロファイルを作成', 'ja'],
  ])('a %s browser with settings stored=%s (language %s) reads "%s"', async (tag, stored, language, text, lang) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(tag);
    const bridge = new FakeBridge({ preferences_stored: () => ({ stored }) });
    bridge.prefs = { ...bridge.prefs, language: language as 'zh' | 'ja' };
    await start(bridge);
    expect(screen.getByRole('button', { name: text })).toBeTruthy();
    expect(document.documentElement.lang).toBe(lang);
  });

  it('the first stored change writes the language the page shows', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-GB');
    const bridge = new FakeBridge({ preferences_stored: () => ({ stored: false }) });
    bridge.prefs = { ...bridge.prefs, language: 'zh' };
    await start(bridge);
    fireEvent.click(screen.getAllByRole('button', { name: 'Settings' })[0]);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    await flush();
    expect(bridge.prefs).toMatchObject({ theme: 'dark', language: 'en' });
  });

  it.each([
    ['only the command-line tool is installed', [], ['claude-cli'], 'Claude Code (CLI)'],
    ['a later kind has profiles', [entry('1', { appKind: 'codex-cli' })], ['claude-cli'], 'Codex CLI'],
    ['nothing at all', [], [], 'Claude Desktop'],
  ])('opens on the first kind with something to show when %s', async (_, profiles, installed, kind) => {
    const bridge = new FakeBridge({
      list_installed_apps: () => installed.map((k) => ({ kind: k, appPath: `/usr/bin/${k}`, executablePath: `/usr/bin/${k}`, version: '1' })),
    });
    bridge.profiles = profiles;
    await start(bridge);
    expect(pressed()).toBe(kind);
  });

  it('a kind the user picked is kept when the lists arrive late', async () => {
    let answer: ((v: unknown) => void) | null = null;
    const bridge = new FakeBridge({ list_installed_apps: () => new Promise((r) => (answer = r)) });
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Codex' }));
    answer!([{ kind: 'claude-cli', appPath: '/c', executablePath: '/c', version: null }]);
    await flush();
    expect(pressed()).toBe('Codex');
  });

  it('the switcher names each kind and shows its count and a running mark', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = [entry('1'), entry('2', { isRunning: true }), entry('3', { appKind: 'codex' })];
    await start(bridge);
    const claude = screen.getByRole('button', { name: 'Claude Desktop' });
    expect(claude.title).toBe('Claude Desktop · 2 profile(s) · 1 running');
    expect(claude.querySelector<HTMLElement>('.kind-count.has-running')?.dataset.count).toBe('2');
    const codex = screen.getByRole('button', { name: 'Codex' });
    expect(codex.title).toBe('Codex · 1 profile(s)');
    expect(codex.querySelector('.kind-count.has-running')).toBeNull();
    expect(screen.getByRole('button', { name: 'Claude Code (CLI)' }).querySelector('.kind-count')).toBeNull();
  });
});

describe('the session of the loopback bridge', () => {
  it('shows one full-page message once the token is refused, in the page language', async () => {
    let end: (() => void) | null = null;
    const bridge = new FakeBridge();
    bridge.onSessionEnded = (cb) => {
      end = cb;
      return () => (end = null);
    };
    bridge.profiles = [entry('1')];
    await start(bridge);
    expect(rowsShown()).toEqual(['1']);
    act(() => end!());
    await flush();
    expect(screen.getByRole('alert').textContent).toContain("This page's session has ended: open the address `lumenary serve` printed.");
    expect(document.querySelector('li.profile-row')).toBeNull();
  });
});

describe('launching and stopping', () => {
  it('polls every 500 ms for 6 s after a launch, then only every 4 s', async () => {
    const bridge = new FakeBridge({ launch_profile: () => ({ wrapperPath: null }) });
    bridge.profiles = [entry('1')];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Launch' }));
    await flush();
    const after = bridge.count('list_profiles');
    bridge.profiles[0].isRunning = true;
    await advance(500);
    expect(bridge.count('list_profiles')).toBe(after + 1);
    expect(within(row('1')).getByText('Running')).toBeTruthy();
    await advance(5500);
    // Twelve quick looks, and the regular one at 4 s.
    expect(bridge.count('list_profiles') - after).toBeGreaterThanOrEqual(13);
    const settled = bridge.count('list_profiles');
    await advance(1900);
    expect(bridge.count('list_profiles')).toBe(settled);
  });

  it('keeps the focus on the launch button as it turns into Stop', async () => {
    const bridge = new FakeBridge({ launch_profile: () => ({ wrapperPath: null }), stop_profile: () => 2 });
    bridge.profiles = [entry('1', { name: 'Work' })];
    await start(bridge);
    const button = within(row('1')).getByRole('button', { name: 'Launch' });
    button.focus();
    bridge.profiles[0].isRunning = true;
    fireEvent.click(button);
    await flush();
    expect(button.textContent).toBe('Stop');
    expect(document.activeElement).toBe(button);
    bridge.profiles[0].isRunning = false;
    fireEvent.click(button);
    await flush();
    expect(toastText()).toBe('Work · Stopped 2 process(es)');
    expect(document.activeElement).toBe(button);
  });

  it.each([
    ['macos', 'Launched · Work · Dock'],
    ['linux', 'Launched · Work'],
  ])('a wrapper launch on %s reads "%s"', async (platform, text) => {
    const bridge = new FakeBridge({ launch_profile: () => ({ wrapperPath: '/w/Work' }) });
    bridge.shell = platform === 'linux' ? linux : FALLBACK_SHELL_STATE;
    bridge.profiles = [entry('1', { name: 'Work' })];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Launch' }));
    await flush();
    expect(toastText()).toBe(text);
  });

  it.each([
    ['the chooser reports none', () => Promise.reject('folder picker failed: no folder chooser found; install zenity or kdialog'), '/srv/last', '/srv/last'],
    ['the core asks for a folder', () => ({ needsFolder: true }), null, '/home/ann'],
  ])('without a folder chooser (%s) the page asks for the folder itself', async (_, chooser, lastFolder, shown) => {
    const bridge = new FakeBridge({ choose_launch_directory: chooser, launch_profile: () => ({ wrapperPath: null }) });
    bridge.shell = linux;
    bridge.profiles = [entry('1', { appKind: 'claude-cli', name: 'Work', lastFolder })];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Launch' }));
    await flush();
    const dialog = screen.getByRole('dialog', { name: 'Launch in which folder? · Work' });
    const field = within(dialog).getByLabelText('Folder') as HTMLInputElement;
    expect(field.value).toBe(shown);
    expect(document.activeElement).toBe(field);
    expect(toastText()).toBeNull();
    fireEvent.input(field, { target: { value: '  /srv/project  ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Launch' }));
    await flush();
    expect(bridge.last('launch_profile')?.args).toEqual({ id: '1', workingDirectory: '/srv/project' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('a cancelled folder field launches nothing', async () => {
    const bridge = new FakeBridge({ choose_launch_directory: () => ({ needsFolder: true }), launch_profile: () => ({}) });
    bridge.profiles = [entry('1', { appKind: 'claude-cli' })];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Launch' }));
    await flush();
    fireEvent.keyDown(document, { key: 'Escape' });
    await flush();
    expect(bridge.count('launch_profile')).toBe(0);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('copies the terminal command of a command-line profile, quoted for the shell', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    const bridge = new FakeBridge();
    bridge.profiles = [entry('1', { appKind: 'codex-cli', name: "Ann's work" }), entry('2', { name: 'Desk' })];
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Codex CLI' }));
    expect(within(row('1')).getByRole('button', { name: 'Copy terminal command' })).toBeTruthy();
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Copy terminal command' }));
    await flush();
    expect(writeText).toHaveBeenCalledWith("lumenary exec 'Ann'\\''s work'");
    fireEvent.click(screen.getByRole('button', { name: 'Claude Desktop' }));
    await flush();
    expect(within(row('2')).queryByRole('button', { name: 'Copy terminal command' })).toBeNull();
  });
});

describe('long lists', () => {
  const many = () =>
    Array.from({ length: 60 }, (_, i) => entry(String(i + 1), { name: `Account ${i + 1}`, isRunning: i % 20 === 0 }));

  it('filters by typing and by "running only"; Ctrl+F and "/" go to the filter', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = many();
    await start(bridge);
    expect(rowsShown()).toHaveLength(60);
    const filter = screen.getByRole('searchbox', { name: 'Filter profiles' });
    fireEvent.keyDown(document.body, { key: '/' });
    expect(document.activeElement).toBe(filter);
    (document.activeElement as HTMLElement).blur();
    fireEvent.keyDown(document.body, { key: 'f', ctrlKey: true });
    expect(document.activeElement).toBe(filter);
    fireEvent.input(filter, { target: { value: 'account 5' } });
    expect(rowsShown()).toEqual(['5', '50', '51', '52', '53', '54', '55', '56', '57', '58', '59']);
    expect(screen.getByText('11 / 60')).toBeTruthy();
    fireEvent.input(filter, { target: { value: '' } });
    fireEvent.click(screen.getByRole('checkbox', { name: 'Show running only' }));
    expect(rowsShown()).toEqual(['1', '21', '41']);
    fireEvent.input(filter, { target: { value: 'zzz' } });
    expect(screen.getByText('No matching profiles')).toBeTruthy();
  });

  it('has one tab stop per row, with the arrow keys across and along the rows', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = many().slice(0, 3);
    await start(bridge);
    for (const id of ['1', '2', '3']) {
      const stops = [...row(id).querySelectorAll<HTMLElement>('button')].filter((b) => b.tabIndex >= 0);
      expect(stops).toHaveLength(1);
      expect(stops[0].textContent).toMatch(new RegExp(`^Edit: Account ${id}`));
    }
    const name = within(row('1')).getByRole('button', { name: /^Edit: / });
    name.focus();
    fireEvent.keyDown(name, { key: 'ArrowRight' });
    const stop = within(row('1')).getByRole('button', { name: 'Stop' });
    expect(document.activeElement).toBe(stop);
    expect(stop.tabIndex).toBe(0);
    expect(name.tabIndex).toBe(-1);
    fireEvent.keyDown(stop, { key: 'ArrowDown' });
    expect(document.activeElement).toBe(within(row('2')).getByRole('button', { name: 'Launch' }));
    fireEvent.keyDown(document.activeElement!, { key: 'End' });
    expect(document.activeElement).toBe(within(row('2')).getByRole('button', { name: 'Delete' }));
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(row('1').contains(document.activeElement)).toBe(true);
  });

  it('rows show the last launch and keep the full name and the data folder in the tooltip', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = [entry('1', { name: 'A very long profile name', lastLaunchedAt: null, dataDir: '/data/p-1' })];
    await start(bridge);
    const name = within(row('1')).getByRole('button', { name: /^Edit: / });
    expect(name.title).toBe('A very long profile name\n/data/p-1');
    expect(name.textContent).toContain('Last launch: Never');
  });
});

describe('forms', () => {
  it('the name field is labelled Name and a taken name is said as it is typed', async () => {
    const bridge = new FakeBridge({ create_profile: () => ({}) });
    bridge.profiles = [entry('1', { name: 'Work' }), entry('2', { name: 'Home', appKind: 'codex' })];
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'New Profile' }));
    await flush();
    const dialog = screen.getByRole('dialog');
    const name = within(dialog).getByLabelText('Name');
    const create = within(dialog).getByRole('button', { name: 'Create' }) as HTMLButtonElement;
    fireEvent.input(name, { target: { value: ' WORK ' } });
    expect(within(dialog).getByRole('alert').textContent).toBe('A profile named “WORK” already exists');
    expect(name.getAttribute('aria-invalid')).toBe('true');
    expect(create.disabled).toBe(true);
    fireEvent.input(name, { target: { value: 'Home' } });
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(create.disabled).toBe(false);
  });

  it.each([
    ['Claude Desktop', '--user-data-dir'],
    ['Codex', '--user-data-dir'],
    ['Claude Code (CLI)', 'CLAUDE_CONFIG_DIR'],
    ['Codex CLI', 'CODEX_HOME'],
  ])('the new-profile hint for %s names %s', async (kind, flag) => {
    const bridge = new FakeBridge();
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: kind }));
    fireEvent.click(screen.getByRole('button', { name: 'New Profile' }));
    await flush();
    const codes = [...screen.getByRole('dialog').querySelectorAll('code')].map((c) => c.textContent);
    expect(codes[1]).toBe(flag);
    expect(codes.join(' ').includes('--user-data-dir')).toBe(flag === '--user-data-dir');
  });
});

describe('settings', () => {
  async function openSettings(bridge: FakeBridge) {
    bridge.handlers.app_metadata ??= () => new Promise(() => {});
    await start(bridge);
    fireEvent.click(screen.getAllByRole('button', { name: 'Settings' })[0]);
    await flush();
    return screen.getByRole('dialog', { name: 'Settings' });
  }

  it('generates every wrapper one by one, shows how far it got and names each failure', async () => {
    const releases: (() => void)[] = [];
    const bridge = new FakeBridge({
      generate_wrapper: (a) =>
        new Promise((resolve, reject) =>
          releases.push(() => (a.id === '2' ? reject('io error: disk full') : resolve(`/w/${String(a.id)}`))),
        ),
    });
    bridge.profiles = [entry('1', { name: 'A' }), entry('2', { name: 'B' }), entry('3', { name: 'C', appKind: 'codex' })];
    const dialog = await openSettings(bridge);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Generate/Repair All' }));
    await flush();
    expect(within(dialog).getByRole('button', { name: 'Generating…' })).toHaveProperty('disabled', true);
    expect(within(dialog).getByText('Generating 1 of 3')).toBeTruthy();
    releases[0]();
    await flush();
    expect(within(dialog).getByText('Generating 2 of 3')).toBeTruthy();
    releases[1]();
    await flush();
    releases[2]();
    await flush();
    expect(toastText()).toBe('Generated 2 · failed: B: Reading or writing a file failed (io error: disk full)');
    expect(within(dialog).getByRole('button', { name: 'Generate/Repair All' })).toHaveProperty('disabled', false);
  });

  it('a copy without updates says why as a note, with no red toast', async () => {
    const bridge = new FakeBridge({ update_check: () => Promise.reject('updates are not offered: this build has no update server') });
    const dialog = await openSettings(bridge);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Check for updates' }));
    await flush();
    const note = within(dialog).getByText(/^Updates are not offered for this copy/);
    expect(note.textContent).toBe('Updates are not offered for this copy (updates are not offered: this build has no update server)');
    expect(note.classList.contains('note')).toBe(true);
    expect(toastText()).toBeNull();
  });

  it.each([
    [undefined, 'Ctrl+Shift+P · Toggle main window'],
    [{ backend: 'x11', bindings: [{ action: 'toggle-app', keys: 'Super+Shift+P' }, { action: 'launch-last', keys: 'Super+Shift+L' }], unavailableReason: null }, 'Super+Shift+P · Toggle main window'],
    [{ backend: 'none', bindings: [], unavailableReason: 'Wayland has no global keys' }, 'Global shortcuts are unavailable: Wayland has no global keys'],
  ])('the shortcut help follows what the shell bound (%j)', async (shortcuts, text) => {
    const bridge = new FakeBridge();
    bridge.shell = { ...linux, ...(shortcuts ? { shortcuts: shortcuts as ShellState['shortcuts'] } : {}) };
    const dialog = await openSettings(bridge);
    expect(within(dialog).getByText((_, el) => !!el?.classList.contains('check-help') && el.textContent!.startsWith(text))).toBeTruthy();
  });

  it('speaks of launchers in the app menu on Linux and keeps the Dock on macOS', async () => {
    const mac = await openSettings(new FakeBridge());
    expect(within(mac).getByText('Generate or repair Dock-ready wrapper apps for the selected app.')).toBeTruthy();
    cleanup();
    const bridge = new FakeBridge();
    bridge.shell = linux;
    const dialog = await openSettings(bridge);
    expect(within(dialog).getByText('Generate or repair launchers in the app menu for the selected app.')).toBeTruthy();
    expect(within(dialog).getByRole('heading', { name: 'Launchers' })).toBeTruthy();
  });
});

describe('errors', () => {
  it('says a known core error in the page language and keeps the core text below', async () => {
    const bridge = new FakeBridge({ stop_profile: () => Promise.reject('profile not found') });
    bridge.prefs = { ...bridge.prefs, language: 'ja' };
    bridge.profiles = [entry('1', { isRunning: true })];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: '停止' }));
    await flush();
    expect(toastText()).toBe('このプロファイルは見つかりません');
    expect(toastDetail()).toBe('profile not found');
  });
});
