import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { App } from './app';
import { FakeBridge, entry } from './fake-bridge.test-support';
import type { Diagnostics } from './types';

async function flush() {
  for (let i = 0; i < 6; i++) await act(async () => await Promise.resolve());
}

const metadata = {
  version: '1.0.0',
  platform: 'linux',
  appSupportRoot: '/home/ann/.local/share/Lumenary',
  profilesConfig: '/home/ann/.local/share/Lumenary/profiles.json',
  profilesRoot: '/home/ann/.local/share/Lumenary/Profiles',
  wrappersRoot: '/home/ann/.local/share/Lumenary/Wrappers',
  backupsRoot: '/home/ann/.local/share/Lumenary/Backups',
  profileCount: 2,
  runningCount: 0,
};

function report(extra: Partial<Diagnostics>): Diagnostics {
  return { metadata, installedApps: [], runningInstances: [], profiles: [], launchLogs: [], notes: [], ...extra };
}

async function openDiagnostics(reply: Diagnostics, language: 'en' | 'zh' | 'ja' = 'en') {
  const bridge = new FakeBridge({ diagnostics: () => reply });
  bridge.prefs = { ...bridge.prefs, language };
  bridge.profiles = [entry('1', { name: 'Work' }), entry('2', { name: 'Home' })];
  render(<App bridge={bridge} />);
  await flush();
  const open = { en: 'Diagnostics', zh: '诊断', ja: '診断' }[language];
  fireEvent.click(screen.getByRole('button', { name: open }));
  await flush();
  expect(bridge.count('diagnostics')).toBe(1);
  return screen.getByTestId('diagnostics-dialog');
}

afterEach(() => cleanup());

describe('diagnostics dialog', () => {
  it('lists the processes that also use a profile folder under that profile only', async () => {
    const dialog = await openDiagnostics(
      report({
        profiles: [
          { id: '1', name: 'Work', isRunning: true, alsoUsingFolder: [{ pid: 4242, command: 'rsync -a /d/1 /mnt/copy' }, { pid: 77, command: 'vim notes' }] },
          { id: '2', name: 'Home', isRunning: false, alsoUsingFolder: [] },
        ],
      }),
    );
    const users = within(dialog).getByTestId('diag-folder-users');
    const work = users.querySelector<HTMLElement>('[data-profile-id="1"]')!;
    expect(within(work).getByText('Work')).toBeTruthy();
    expect(within(work).getByText('Also using this folder')).toBeTruthy();
    expect(within(work).getByText('PID 4242')).toBeTruthy();
    expect(within(work).getByText('rsync -a /d/1 /mnt/copy')).toBeTruthy();
    expect(within(work).getByText('PID 77')).toBeTruthy();
    expect(within(work).getByText('vim notes')).toBeTruthy();
    // A profile nothing else uses gets no list.
    expect(users.querySelector('[data-profile-id="2"]')).toBeNull();
    expect(within(dialog).queryByTestId('diag-launch-logs')).toBeNull();
    expect(within(dialog).queryByTestId('diag-notes')).toBeNull();
  });

  it('shows each profile’s last start errors as they were written, and the notes', async () => {
    const lines = ['Gtk-WARNING: cannot open display', '  at main (index.js:12)', 'exit status 1'];
    const dialog = await openDiagnostics(
      report({
        profiles: [{ id: '1', name: 'Work', isRunning: false, alsoUsingFolder: [] }],
        launchLogs: [{ id: '1', name: 'Work', lines }],
        notes: ['The snap of Claude cannot read /home/ann/.local/share/Lumenary/Profiles.'],
      }),
    );
    expect(within(dialog).queryByTestId('diag-folder-users')).toBeNull();
    const logs = within(dialog).getByTestId('diag-launch-logs');
    expect(within(logs).getByText('Last start errors')).toBeTruthy();
    const block = logs.querySelector('[data-profile-id="1"] pre')!;
    expect(block.classList.contains('mono')).toBe(true);
    // Leading spaces and line breaks kept.
    expect(block.textContent).toBe(lines.join('\n'));
    expect(within(logs).getByText('Work')).toBeTruthy();
    const notes = within(dialog).getByTestId('diag-notes');
    expect(within(notes).getByText('Notes')).toBeTruthy();
    expect(within(notes).getByText('The snap of Claude cannot read /home/ann/.local/share/Lumenary/Profiles.')).toBeTruthy();
  });

  it.each([
    ['zh', '也在使用此文件夹', '最近一次启动错误'],
    ['ja', 'このフォルダーを使用中の他のプロセス', '前回の起動エラー'],
  ] as const)('titles the lists in %s', async (language, users, logs) => {
    const dialog = await openDiagnostics(
      report({
        profiles: [{ id: '1', name: 'Work', isRunning: true, alsoUsingFolder: [{ pid: 5, command: 'cat' }] }],
        launchLogs: [{ id: '1', name: 'Work', lines: ['boom'] }],
      }),
      language,
    );
    expect(within(dialog).getByText(users)).toBeTruthy();
    expect(within(dialog).getByText(logs)).toBeTruthy();
  });
});
