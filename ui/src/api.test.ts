import { describe, expect, it } from 'vitest';
import { createApi, type Api } from './api';
import { FakeBridge, entry } from './fake-bridge.test-support';

const id = '7c1e9a4e-0000-4000-8000-000000000001';

// Each call, and the command name and arguments the core must receive for it.
const cases: [string, (api: Api) => Promise<unknown>, string, Record<string, unknown>][] = [
  ['getShellState', (a) => a.getShellState(), 'get_shell_state', {}],
  ['getPreferences', (a) => a.getPreferences(), 'get_preferences', {}],
  ['preferencesStored', (a) => a.preferencesStored(), 'preferences_stored', {}],
  [
    'updatePreferences',
    (a) => a.updatePreferences({ ...new FakeBridge().prefs, theme: 'dark' }),
    'update_preferences',
    { preferences: { ...new FakeBridge().prefs, theme: 'dark' } },
  ],
  ['listProfiles', (a) => a.listProfiles(), 'list_profiles', {}],
  ['listInstalledApps', (a) => a.listInstalledApps(), 'list_installed_apps', {}],
  [
    'createProfile',
    (a) => a.createProfile({ appKind: 'codex', name: 'Work', color: 'green', importDefaultData: true }),
    'create_profile',
    { args: { appKind: 'codex', name: 'Work', color: 'green', importDefaultData: true } },
  ],
  ['renameProfile', (a) => a.renameProfile(id, 'Home'), 'rename_profile', { id, name: 'Home' }],
  ['updateProfileColor', (a) => a.updateProfileColor(id, 'purple'), 'update_profile_color', { id, color: 'purple' }],
  ['reorderProfiles', (a) => a.reorderProfiles('claude-cli', ['b', 'a']), 'reorder_profiles', { kind: 'claude-cli', orderedIds: ['b', 'a'] }],
  ['deleteProfile', (a) => a.deleteProfile(id, false), 'delete_profile', { id, wipeData: false }],
  ['chooseLaunchDirectory', (a) => a.chooseLaunchDirectory('Pick'), 'choose_launch_directory', { prompt: 'Pick' }],
  ['launchProfile', (a) => a.launchProfile(id, '/src'), 'launch_profile', { id, workingDirectory: '/src' }],
  ['restartProfile', (a) => a.restartProfile(id, null), 'restart_profile', { id, workingDirectory: null }],
  ['stopProfile', (a) => a.stopProfile(id), 'stop_profile', { id }],
  ['launchOfficial', (a) => a.launchOfficial('codex'), 'launch_official', { kind: 'codex' }],
  ['installCli', (a) => a.installCli('codex-cli'), 'install_cli', { kind: 'codex-cli' }],
  ['resetProfileLogin', (a) => a.resetProfileLogin(id), 'reset_profile_login', { id }],
  ['generateWrapper', (a) => a.generateWrapper(id), 'generate_wrapper', { id }],
  ['regenerateAllWrappers', (a) => a.regenerateAllWrappers(null), 'regenerate_all_wrappers', { kind: null }],
  ['revealPath', (a) => a.revealPath('/d/1'), 'reveal_path', { path: '/d/1' }],
  ['openExternal', (a) => a.openExternal('https://example.com/'), 'open_external', { url: 'https://example.com/' }],
  ['profileDataSize', (a) => a.profileDataSize(id), 'profile_data_size', { id }],
  ['purgeProfileCache', (a) => a.purgeProfileCache(id), 'purge_profile_cache', { id }],
  ['purgeAllCaches', (a) => a.purgeAllCaches(), 'purge_all_caches', {}],
  ['appMetadata', (a) => a.appMetadata(), 'app_metadata', {}],
  ['diagnostics', (a) => a.diagnostics(), 'diagnostics', {}],
  ['listHistory', (a) => a.listHistory(), 'list_history', {}],
  ['clearHistory', (a) => a.clearHistory(), 'clear_history', {}],
  ['checkUpdate', (a) => a.checkUpdate(), 'update_check', {}],
  ['downloadAndInstallUpdate', (a) => a.downloadAndInstallUpdate(), 'update_download_and_install', {}],
  ['restartForUpdate', (a) => a.restartForUpdate(), 'update_restart', {}],
  ['exportProfile', (a) => a.exportProfile(id, '/t/w.tar.zst', false), 'export_profile', { id, path: '/t/w.tar.zst', includeData: false }],
  ['importProfileArchive', (a) => a.importProfileArchive('/t/w.tar.zst'), 'import_profile_archive', { path: '/t/w.tar.zst' }],
  ['listLoginBackups', (a) => a.listLoginBackups({ kind: 'codex' }), 'list_login_backups', { kind: 'codex' }],
  ['restoreLoginBackup', (a) => a.restoreLoginBackup(id, 'b'), 'restore_login_backup', { id, name: 'b' }],
  ['deleteLoginBackup', (a) => a.deleteLoginBackup({ id }, 'b'), 'delete_login_backup', { id, name: 'b' }],
  ['storageReport', (a) => a.storageReport(), 'storage_report', {}],
  ['cancelOperation', (a) => a.cancelOperation('import'), 'cancel_operation', { op: 'import' }],
];

describe('api', () => {
  it.each(cases)('%s sends %s with its arguments', async (_, call, name, args) => {
    const bridge = new FakeBridge();
    bridge.handlers[name] = () => null;
    await call(createApi(bridge));
    expect(bridge.calls).toEqual([{ name, args }]);
  });

  it('covers every call it offers', () => {
    const offered = Object.keys(createApi(new FakeBridge())).sort();
    expect(cases.map(([method]) => method).sort()).toEqual(offered);
  });

  it('hands results through, turns a missing update into null and passes the core error text on', async () => {
    const bridge = new FakeBridge({
      stop_profile: () => 3,
      update_check: () => undefined,
      rename_profile: () => Promise.reject("a profile named 'Work' already exists"),
    });
    bridge.profiles = [entry('1')];
    const api = createApi(bridge);
    await expect(api.listProfiles()).resolves.toEqual([entry('1')]);
    await expect(api.stopProfile('1')).resolves.toBe(3);
    await expect(api.checkUpdate()).resolves.toBeNull();
    await expect(api.renameProfile('1', 'Work')).rejects.toBe("a profile named 'Work' already exists");
  });
});
