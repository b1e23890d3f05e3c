import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { options, type VNode } from 'preact';
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { App } from './app';
import { FakeBridge, entry } from './fake-bridge.test-support';
import { ProfileRow } from './views';

async function flush() {
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
}

async function start(bridge: FakeBridge) {
  const utils = render(<App bridge={bridge} />);
  await flush();
  return utils;
}

const rowsShown = () => screen.queryAllByRole('listitem').filter((li) => li.dataset.profileId).map((li) => li.dataset.profileId);
const row = (id: string) => document.querySelector<HTMLElement>(`[data-profile-id="${id}"]`)!;
const toastText = () => document.querySelector('.toast-text')?.textContent ?? null;
const toastDetail = () => document.querySelector('.toast-detail')?.textContent ?? null;

// Counts the runs of the profile row's own render function (the one behind its memo) through
// the render hook preact calls before every component render.
function countRowRenders() {
  const hooks = options as typeof options & { __r?: (vnode: VNode) => void };
  const rowView = (ProfileRow as unknown as { type?: unknown }).type;
  expect(rowView).toBeTypeOf('function');
  const previous = hooks.__r;
  const counter = { renders: 0 };
  hooks.__r = (vnode) => {
    if (vnode.type === rowView) counter.renders += 1;
    previous?.(vnode);
  };
  onTestFinished(() => {
    hooks.__r = previous;
  });
  return counter;
}

let visibility: DocumentVisibilityState = 'visible';

beforeEach(() => {
  visibility = 'visible';
  Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => visibility });
  vi.useFakeTimers({ shouldAdvanceTime: false });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('polling', () => {
  it('redraws only the row whose running state flipped, and nothing when nothing changed', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = ['1', '2', '3'].map((id) => entry(id));
    await start(bridge);
    expect(rowsShown()).toEqual(['1', '2', '3']);

    const rows = countRowRenders();
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    await flush();
    expect(bridge.count('list_profiles')).toBe(2);
    expect(rows.renders).toBe(0);

    bridge.profiles[1].isRunning = true;
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    await flush();
    expect(rows.renders).toBe(1);
    expect(within(row('2')).getByText('Running')).toBeTruthy();
    expect(within(row('1')).getByText('Stopped')).toBeTruthy();
  });

  it('reads the files that another process changed, without waiting for the next poll', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = [entry('1')];
    await start(bridge);
    const lists = bridge.count('list_profiles');
    const reads = bridge.count('get_preferences');
    bridge.profiles = [entry('1'), entry('2')];
    bridge.prefs = { ...bridge.prefs, theme: 'dark' };
    act(() => bridge.emit('state-changed', { files: ['profiles'] }));
    await flush();
    expect(rowsShown()).toEqual(['1', '2']);
    expect(bridge.count('list_profiles')).toBe(lists + 1);
    expect(bridge.count('get_preferences')).toBe(reads);
    expect(document.documentElement.dataset.theme).not.toBe('dark');
    act(() => bridge.emit('state-changed', { files: ['preferences'] }));
    await flush();
    expect(bridge.count('get_preferences')).toBe(reads + 1);
    expect(bridge.count('list_profiles')).toBe(lists + 1);
    expect(document.documentElement.dataset.theme).toBe('dark');
    // A payload of another shape changes nothing.
    act(() => bridge.emit('state-changed', null));
    await flush();
    expect(bridge.count('list_profiles') + bridge.count('get_preferences')).toBe(lists + reads + 2);
  });

  it('a row deleted elsewhere while it holds the focus hands it to the row that takes its place', async () => {
    const bridge = new FakeBridge();
    bridge.profiles = [entry('1', { name: 'Work' }), entry('2', { name: 'Home' })];
    await start(bridge);
    within(row('1')).getByRole('button', { name: /^Edit: Work/ }).focus();
    bridge.profiles = [entry('2', { name: 'Home' })];
    act(() => bridge.emit('state-changed', { files: ['profiles'] }));
    await flush();
    expect(rowsShown()).toEqual(['2']);
    expect(document.activeElement).toBe(within(row('2')).getByRole('button', { name: /^Edit: Home/ }));
    // The last row gone, the focus lands on the add button, never on the page itself.
    bridge.profiles = [];
    act(() => bridge.emit('state-changed', { files: ['profiles'] }));
    await flush();
    expect(document.activeElement?.classList.contains('add-btn')).toBe(true);
  });

  it('skips a poll while the previous one is still out, and polls only while visible', async () => {
    const bridge = new FakeBridge();
    let release: (() => void) | null = null;
    await start(bridge);
    bridge.handlers.list_profiles = () => new Promise((r) => (release = () => r([])));
    await act(async () => void (await vi.advanceTimersByTimeAsync(8000)));
    expect(bridge.count('list_profiles')).toBe(2);
    release!();
    await flush();

    visibility = 'hidden';
    document.dispatchEvent(new Event('visibilitychange'));
    bridge.handlers.list_profiles = () => [];
    const hiddenAt = bridge.count('list_profiles');
    await act(async () => void (await vi.advanceTimersByTimeAsync(20000)));
    expect(bridge.count('list_profiles')).toBe(hiddenAt);

    visibility = 'visible';
    document.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(bridge.count('list_profiles')).toBe(hiddenAt + 1);
    await act(async () => void (await vi.advanceTimersByTimeAsync(4000)));
    expect(bridge.count('list_profiles')).toBe(hiddenAt + 2);
  });
});

describe('drag and drop', () => {
  async function dragOnto(source: string, target: string) {
    fireEvent.dragStart(row(source));
    fireEvent.dragOver(row(target));
    fireEvent.drop(row(target));
    await flush();
  }

  it.each([
    ['1', '3', ['2', '3', '1', '4']],
    ['4', '2', ['1', '4', '2', '3']],
  ])('dragging %s onto %s saves %j', async (source, target, order) => {
    const bridge = new FakeBridge({
      reorder_profiles: (a) => {
        const ids = a.orderedIds as string[];
        bridge.profiles.sort((x, y) => ids.indexOf(x.id) - ids.indexOf(y.id));
        return null;
      },
    });
    bridge.profiles = ['1', '2', '3', '4'].map((id) => entry(id));
    await start(bridge);
    await dragOnto(source, target);
    expect(bridge.last('reorder_profiles')?.args).toEqual({ kind: 'claude', orderedIds: order });
    expect(rowsShown()).toEqual(order);
  });

  it('dropping a row on itself calls nothing; a failed save keeps the shown order', async () => {
    const bridge = new FakeBridge({ reorder_profiles: () => Promise.reject('io error: disk full') });
    bridge.profiles = ['1', '2', '3'].map((id) => entry(id));
    await start(bridge);
    await dragOnto('2', '2');
    expect(bridge.count('reorder_profiles')).toBe(0);
    await dragOnto('3', '1');
    expect(rowsShown()).toEqual(['3', '1', '2']);
    expect(toastText()).toBe('Reading or writing a file failed');
    expect(toastDetail()).toBe('io error: disk full');
  });

  it('moves a row with the arrow keys on its handle', async () => {
    const bridge = new FakeBridge({ reorder_profiles: () => null });
    bridge.profiles = ['1', '2', '3'].map((id) => entry(id));
    await start(bridge);
    fireEvent.keyDown(within(row('1')).getByRole('button', { name: /Drag to reorder/ }), { key: 'ArrowDown' });
    await flush();
    expect(bridge.last('reorder_profiles')?.args.orderedIds).toEqual(['2', '1', '3']);
  });
});

describe('toasts and flows', () => {
  it('a second error replaces the first and stays 8000 ms from its own appearance', async () => {
    const bridge = new FakeBridge({
      stop_profile: () => Promise.reject('first failure'),
      reveal_path: () => Promise.reject('second failure'),
    });
    bridge.profiles = [entry('1', { isRunning: true })];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Stop' }));
    await flush();
    expect(toastText()).toBe('first failure');
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Data Folder' }));
    await flush();
    expect(toastText()).toBe('second failure');
    await act(async () => void (await vi.advanceTimersByTimeAsync(7999)));
    expect(toastText()).toBe('second failure');
    await act(async () => void (await vi.advanceTimersByTimeAsync(1)));
    expect(toastText()).toBeNull();
  });

  it('a cancelled folder prompt ends a command-line launch without a toast or a launch', async () => {
    const bridge = new FakeBridge({ choose_launch_directory: () => null, launch_profile: () => ({}) });
    bridge.profiles = [entry('1', { appKind: 'claude-cli' })];
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Claude Code (CLI)' }));
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Launch' }));
    await flush();
    expect(bridge.last('choose_launch_directory')?.args).toEqual({ prompt: 'Choose the folder to launch the CLI from' });
    expect(bridge.count('launch_profile')).toBe(0);
    expect(toastText()).toBeNull();
    expect((within(row('1')).getByRole('button', { name: 'Launch' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('launches with the chosen folder, names the Dock for a wrapper launch and remembers the profile', async () => {
    const bridge = new FakeBridge({
      choose_launch_directory: () => '/work',
      launch_profile: () => ({ info: null, wrapperPath: '/w/A.app', profile: entry('1'), alreadyRunning: false }),
    });
    bridge.profiles = [entry('1', { appKind: 'claude-cli', name: 'Work' })];
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Claude Code (CLI)' }));
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Launch' }));
    await flush();
    expect(bridge.last('launch_profile')?.args).toEqual({ id: '1', workingDirectory: '/work' });
    expect(toastText()).toBe('Launched · Work · Dock');
    expect(bridge.prefs.lastLaunchedProfileId).toBe('1');
  });

  it('stopping a profile without processes names it instead of a count', async () => {
    const bridge = new FakeBridge({ stop_profile: () => 0 });
    bridge.profiles = [entry('1', { isRunning: true, name: 'Home' })];
    await start(bridge);
    fireEvent.click(within(row('1')).getByRole('button', { name: 'Stop' }));
    await flush();
    expect(toastText()).toBe('Home · Stopped');
  });

  it('"launch-last" launches the remembered profile; an unknown tray id does nothing', async () => {
    const bridge = new FakeBridge({ launch_profile: () => ({ wrapperPath: null }) });
    bridge.profiles = [entry('1', { name: 'A' })];
    bridge.prefs.lastLaunchedProfileId = '1';
    await start(bridge);
    act(() => bridge.emit('tray-action', { kind: 'launch-profile', payload: 'nope' }));
    await flush();
    expect(bridge.count('launch_profile')).toBe(0);
    act(() => bridge.emit('global-shortcut', 'launch-last'));
    await flush();
    expect(bridge.last('launch_profile')?.args).toEqual({ id: '1', workingDirectory: null });
    expect(toastText()).toBe('Launched · A');
    act(() => bridge.emit('profile-import-busy', true));
    expect(toastText()).toBe('Copying data from the official app…');
  });

  it('"launch-failed" shows the profile and the status; a malformed payload shows nothing', async () => {
    const bridge = new FakeBridge({});
    bridge.profiles = [entry('1', { name: 'A' })];
    await start(bridge);
    act(() => bridge.emit('launch-failed', { id: '1', name: 'A', status: 'x', lines: [] }));
    expect(toastText()).toBeNull();
    act(() => bridge.emit('launch-failed', { id: '1', name: 'A', status: 3, lines: ['fatal'] }));
    expect(toastText()).toBe('A: failed to start, exit status 3');
  });

  it.each([
    ['Clear Login', 'Clear the login of “Work”?', 'reset_profile_login', 'Login cleared · Work · backup in /b/1'],
    ['Delete', 'Delete the profile “Work”?', 'delete_profile', 'Deleted · Work'],
  ])('%s asks in the page, naming the profile and the act, and only the act goes on', async (act, title, command, toast) => {
    const bridge = new FakeBridge({
      reset_profile_login: () => ({ profile: entry('1'), backupPath: '/b/1' }),
      delete_profile: () => {
        bridge.profiles = bridge.profiles.filter((p) => p.id !== '1');
        return null;
      },
    });
    bridge.profiles = [entry('1', { name: 'Work' }), entry('2', { name: 'Home' })];
    const confirm = vi.spyOn(window, 'confirm');
    await start(bridge);
    const button = within(row('1')).getByRole('button', { name: act });
    button.focus();
    fireEvent.click(button);
    await flush();
    let dialog = screen.getByRole('dialog', { name: title });
    expect(document.activeElement).toBe(within(dialog).getByRole('button', { name: 'Cancel' }));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.count(command)).toBe(0);
    expect(document.activeElement).toBe(button);

    fireEvent.click(button);
    await flush();
    dialog = screen.getByRole('dialog', { name: title });
    fireEvent.click(within(dialog).getByRole('button', { name: act }));
    await flush();
    expect(bridge.count(command)).toBe(1);
    expect(toastText()).toBe(toast);
    expect(confirm).not.toHaveBeenCalled();
    // Deleted: the focus moves to the row that took its place; otherwise it stays.
    if (command === 'delete_profile') expect(document.activeElement).toBe(within(row('2')).getByRole('button', { name: /^Edit: Home/ }));
    else expect(document.activeElement).toBe(button);
  });
});

describe('dialogs', () => {
  it('renaming a profile that had a wrapper ends with the wrapper notice; colour alone does not', async () => {
    const bridge = new FakeBridge({
      profile_data_size: () => ({ total: 10, totalDisplay: '10 B', purgeable: 0, purgeableDisplay: '0 B' }),
      rename_profile: () => ({}),
      update_profile_color: () => ({}),
    });
    bridge.profiles = [entry('1', { name: 'Old', generatedAppPath: '/w/Old.app' })];
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: /^Edit: Old/ }));
    await flush();
    const dialog = screen.getByRole('dialog');
    const input = within(dialog).getByDisplayValue('Old') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    expect((within(dialog).getByRole('button', { name: 'Purge Cache' }) as HTMLButtonElement).disabled).toBe(true);
    const save = within(dialog).getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    fireEvent.input(input, { target: { value: '  Old  ' } });
    expect(save.disabled).toBe(true);
    fireEvent.input(input, { target: { value: 'New' } });
    fireEvent.click(save);
    await flush();
    expect(bridge.last('rename_profile')?.args).toEqual({ id: '1', name: 'New' });
    expect(bridge.count('update_profile_color')).toBe(0);
    expect(toastText()).toBe('Wrapper app was deleted after rename; it will be regenerated on next launch.');

    fireEvent.click(screen.getByRole('button', { name: /^Edit: Old/ }));
    await flush();
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('radio', { name: 'green' }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Save' }));
    await flush();
    expect(bridge.count('rename_profile')).toBe(1);
    expect(bridge.last('update_profile_color')?.args).toEqual({ id: '1', color: 'green' });
    expect(toastText()).toBe('Saved');
  });

  it('Ctrl+N opens the new-profile dialog, Escape closes it and gives focus back', async () => {
    const bridge = new FakeBridge({ create_profile: () => ({}) });
    await start(bridge);
    const add = screen.getByRole('button', { name: 'New Profile' });
    add.focus();
    fireEvent.keyDown(document, { key: 'n', ctrlKey: true });
    await flush();
    const dialog = screen.getByRole('dialog');
    expect(within(dialog).getByRole('button', { name: 'Create' })).toHaveProperty('disabled', true);
    fireEvent.input(within(dialog).getByPlaceholderText('Work, Personal, Client'), { target: { value: '   ' } });
    expect(within(dialog).getByRole('button', { name: 'Create' })).toHaveProperty('disabled', true);
    fireEvent.keyDown(document, { key: 'Escape' });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.count('create_profile')).toBe(0);
    expect(document.activeElement).toBe(add);
  });

  it('shows the tour only once stored preferences say so, and Escape finishes it for good', async () => {
    let answer: ((p: unknown) => void) | null = null;
    const bridge = new FakeBridge();
    bridge.prefs.firstRunCompleted = false;
    bridge.handlers.get_preferences = () => new Promise((r) => (answer = r));
    await start(bridge);
    expect(screen.queryByRole('dialog')).toBeNull();
    answer!({ ...bridge.prefs });
    await flush();
    expect(screen.getByRole('dialog', { name: 'Welcome to Lumenary' })).toBeTruthy();
    fireEvent.keyDown(document, { key: 'Escape' });
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.prefs.firstRunCompleted).toBe(true);
  });

  it('never opens the tour when stored preferences finished it, nor with profiles', async () => {
    const done = new FakeBridge();
    await start(done);
    expect(screen.queryByRole('dialog')).toBeNull();
    cleanup();
    const withProfiles = new FakeBridge();
    withProfiles.prefs.firstRunCompleted = false;
    withProfiles.profiles = [entry('1')];
    await start(withProfiles);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('uses the browser language until stored preferences arrive', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('ja-JP');
    let answer: ((p: unknown) => void) | null = null;
    const bridge = new FakeBridge();
    bridge.handlers.get_preferences = () => new Promise((r) => (answer = r));
    await start(bridge);
    expect(document.documentElement.lang).toBe('ja');
    expect(screen.getByRole('button', { name: '最初のプロファイルを作成' })).toBeTruthy();
    answer!({ ...bridge.prefs, language: 'en' });
    await flush();
    expect(document.documentElement.lang).toBe('en');
    expect(screen.getByRole('button', { name: 'Create your first profile' })).toBeTruthy();
  });
});

describe('updates', () => {
  const offered = { version: '1.2.0', currentVersion: '1.1.5', date: null, body: 'Fixes' };

  it('the silent check after 3 s changes only the status; the settings check opens the dialog', async () => {
    const bridge = new FakeBridge();
    bridge.offered = offered;
    await start(bridge);
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    await flush();
    expect(bridge.count('update_check')).toBe(1);
    expect(screen.queryByRole('dialog')).toBeNull();

    fireEvent.keyDown(document, { key: ',', ctrlKey: true });
    await flush();
    expect(screen.getByText('Update available · v1.2.0')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await flush();
    const dialog = screen.getByRole('dialog', { name: 'Update available · v1.2.0' });
    expect(within(dialog).getByLabelText('release notes').textContent).toBe('Fixes');
  });

  it('downloads, installs and restarts; Escape is ignored while downloading', async () => {
    let finish: (() => void) | null = null;
    const bridge = new FakeBridge({ update_download_and_install: () => new Promise<null>((r) => (finish = () => r(null))) });
    bridge.offered = offered;
    await start(bridge);
    fireEvent.keyDown(document, { key: ',', ctrlKey: true });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Download and install' }));
    await flush();
    fireEvent.keyDown(document, { key: 'Escape' });
    await flush();
    const dialog = screen.getByRole('dialog', { name: 'Update available · v1.2.0' });
    const buttons = within(dialog).getAllByRole('button');
    expect(buttons).toHaveLength(3);
    for (const b of buttons) expect(b).toHaveProperty('disabled', true);
    finish!();
    await flush();
    expect(bridge.restarts).toBe(1);
  });

  it('a failed manual check from the settings ends with the update error toast', async () => {
    const bridge = new FakeBridge({ update_check: () => Promise.reject('network down') });
    await start(bridge);
    fireEvent.keyDown(document, { key: ',', ctrlKey: true });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Check for updates' }));
    await flush();
    expect(toastText()).toBe('Update check failed');
    expect(within(screen.getByRole('dialog')).getByText('Update check failed')).toBeTruthy();
  });
});

describe('official app row', () => {
  it('installs a missing tool and refreshes every 3 s, stopping by itself after 61 refreshes', async () => {
    const bridge = new FakeBridge({ install_cli: () => 'npm install -g @openai/codex' });
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Codex CLI' }));
    expect(screen.getByText('npm install -g @openai/codex')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await flush();
    expect(bridge.last('install_cli')?.args).toEqual({ kind: 'codex-cli' });
    expect(screen.getByRole('button', { name: 'Installing…' })).toHaveProperty('disabled', true);
    const before = bridge.count('list_installed_apps');
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000 * 60)));
    expect(bridge.count('list_installed_apps') - before).toBe(60);
    expect(screen.getByRole('button', { name: 'Installing…' })).toBeTruthy();
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    await flush();
    expect(bridge.count('list_installed_apps') - before).toBe(61);
    expect(screen.getByRole('button', { name: 'Install' })).toHaveProperty('disabled', false);
    await act(async () => void (await vi.advanceTimersByTimeAsync(30000)));
    expect(bridge.count('list_installed_apps') - before).toBe(61);
  });

  it('stops the ticker as soon as the tool shows up', async () => {
    const bridge = new FakeBridge({ install_cli: () => 'npm install -g @openai/codex' });
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'Codex CLI' }));
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    await flush();
    bridge.handlers.list_installed_apps = () => [{ kind: 'codex-cli', appPath: '/usr/bin/codex', executablePath: '/usr/bin/codex', version: '0.9' }];
    await act(async () => void (await vi.advanceTimersByTimeAsync(3000)));
    await flush();
    expect(screen.getByText('Installed · 0.9')).toBeTruthy();
    const after = bridge.count('list_installed_apps');
    await act(async () => void (await vi.advanceTimersByTimeAsync(30000)));
    expect(bridge.count('list_installed_apps')).toBe(after);
  });
});

describe('settings and history', () => {
  it('purges all caches and reports the count, the size and the skipped running profiles', async () => {
    const bridge = new FakeBridge({
      app_metadata: () => Promise.reject('io error: gone'),
      purge_all_caches: () => ({ bytesFreed: 1048575, purged: ['A'], skippedRunning: ['B', 'C'] }),
    });
    await start(bridge);
    fireEvent.click(screen.getAllByRole('button', { name: 'Settings' })[0]);
    await flush();
    expect(toastText()).toBe('Reading or writing a file failed');
    expect(toastDetail()).toBe('io error: gone');
    expect(screen.queryByText(/^Storage Location/)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Purge All Caches' }));
    await flush();
    expect(toastText()).toBe('Purged 1 profile(s), freed 1024.0 KiB · Skipped (running): B, C');
  });

  it('a preference control moves only after the core stored the change', async () => {
    const bridge = new FakeBridge();
    bridge.handlers.update_preferences = () => Promise.reject('io error: read-only file system');
    await start(bridge);
    fireEvent.click(screen.getAllByRole('button', { name: 'Settings' })[0]);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Dark' }));
    await flush();
    expect(document.documentElement.dataset.theme).toBe('system');
    expect(screen.getByRole('button', { name: 'Follow System' }).getAttribute('aria-pressed')).toBe('true');
    expect(toastDetail()).toBe('io error: read-only file system');
    bridge.handlers.update_preferences = (a) => (bridge.prefs = { ...(a.preferences as typeof bridge.prefs) });
    fireEvent.click(screen.getByRole('button', { name: '日本語' }));
    await flush();
    expect(screen.getByRole('dialog', { name: '設定' })).toBeTruthy();
    expect(bridge.prefs.theme).toBe('system');
  });

  it('lists the history with labels and clears it', async () => {
    const bridge = new FakeBridge({
      list_history: () => [
        { at: '2026-03-04T05:06:07Z', kind: 'launched', profileName: 'Work', message: 'launched directly' },
        { at: 'not a time', kind: 'cachepurged', profileName: null, message: 'batch purged 2 profile(s), freed 1.0 KiB' },
      ],
      clear_history: () => null,
    });
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: 'History' }));
    await flush();
    const items = within(screen.getByRole('list', { name: 'History' })).getAllByRole('listitem');
    expect(items[0].textContent).toContain('Launch');
    expect(items[0].textContent).toContain('Work');
    expect(items[1].textContent).toBe('not a timePurge Cachebatch purged 2 profile(s), freed 1.0 KiB');
    fireEvent.click(screen.getByRole('button', { name: 'Clear history' }));
    await flush();
    expect(screen.getByText('No operations yet')).toBeTruthy();
    expect(toastText()).toBe('Done');
  });
});
