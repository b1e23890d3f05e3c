// Every command the page sends to the core, with its arguments and its result typed. Components
// call these; the command names and argument shapes live here and nowhere else.
import type { Bridge } from './bridge';
import type {
  AppKind,
  AppMetadata,
  DataSizeReport,
  Diagnostics,
  HistoryEntry,
  InstalledApp,
  LaunchResult,
  OfferedUpdate,
  Preferences,
  Profile,
  ProfileColor,
  ProfileEntry,
  PurgeAllReport,
  ResetResult,
  ShellState,
} from './types';
import type { ArchiveOp, BackupEntry, ExportResult, ImportResult, StorageReport } from './data-types';

export interface NewProfile {
  appKind: AppKind;
  name: string;
  color: ProfileColor;
  importDefaultData: boolean;
}

export interface RegenerateReport {
  succeeded: string[];
  failed: string[];
}

export function createApi(bridge: Bridge) {
  const call = <T>(name: string, args?: Record<string, unknown>) => bridge.invoke<T>(name, args);
  // For commands whose answer the page does not read.
  const run = async (name: string, args?: Record<string, unknown>): Promise<void> => {
    await bridge.invoke(name, args);
  };
  return {
    getShellState: () => call<ShellState>('get_shell_state'),
    getPreferences: () => call<Preferences>('get_preferences'),
    preferencesStored: () => call<{ stored: boolean }>('preferences_stored'),
    updatePreferences: (preferences: Preferences) => call<Preferences>('update_preferences', { preferences }),

    listProfiles: () => call<ProfileEntry[]>('list_profiles'),
    listInstalledApps: () => call<InstalledApp[]>('list_installed_apps'),
    createProfile: (args: NewProfile) => call<Profile>('create_profile', { args }),
    renameProfile: (id: string, name: string) => run('rename_profile', { id, name }),
    updateProfileColor: (id: string, color: ProfileColor) => run('update_profile_color', { id, color }),
    reorderProfiles: (kind: AppKind, orderedIds: string[]) => run('reorder_profiles', { kind, orderedIds }),
    deleteProfile: (id: string, wipeData: boolean) => run('delete_profile', { id, wipeData }),

    chooseLaunchDirectory: (prompt: string) =>
      call<string | null | { needsFolder: true }>('choose_launch_directory', { prompt }),
    launchProfile: (id: string, workingDirectory: string | null) =>
      call<LaunchResult>('launch_profile', { id, workingDirectory }),
    restartProfile: (id: string, workingDirectory: string | null) =>
      call<LaunchResult>('restart_profile', { id, workingDirectory }),
    stopProfile: (id: string) => call<number>('stop_profile', { id }),
    launchOfficial: (kind: AppKind) => run('launch_official', { kind }),
    installCli: (kind: AppKind) => run('install_cli', { kind }),
    resetProfileLogin: (id: string) => call<ResetResult>('reset_profile_login', { id }),

    generateWrapper: (id: string) => call<string>('generate_wrapper', { id }),
    regenerateAllWrappers: (kind: AppKind | null) => call<RegenerateReport>('regenerate_all_wrappers', { kind }),
    revealPath: (path: string) => run('reveal_path', { path }),
    openExternal: (url: string) => run('open_external', { url }),

    profileDataSize: (id: string) => call<DataSizeReport>('profile_data_size', { id }),
    purgeProfileCache: (id: string) => run('purge_profile_cache', { id }),
    purgeAllCaches: () => call<PurgeAllReport>('purge_all_caches'),

    appMetadata: () => call<AppMetadata>('app_metadata'),
    diagnostics: () => call<Diagnostics>('diagnostics'),
    listHistory: () => call<HistoryEntry[]>('list_history'),
    clearHistory: () => run('clear_history'),

    async checkUpdate(): Promise<OfferedUpdate | null> {
      return (await call<OfferedUpdate | null>('update_check')) ?? null;
    },
    downloadAndInstallUpdate: () => run('update_download_and_install'),
    restartForUpdate: () => run('update_restart'),

    exportProfile: (id: string, path: string, includeData: boolean) =>
      call<ExportResult>('export_profile', { id, path, includeData }),
    importProfileArchive: (path: string) => call<ImportResult>('import_profile_archive', { path }),
    listLoginBackups: (target: { id: string } | { kind: AppKind }) => call<BackupEntry[]>('list_login_backups', target),
    restoreLoginBackup: (id: string, name: string) => run('restore_login_backup', { id, name }),
    deleteLoginBackup: (target: { id: string } | { kind: AppKind }, name: string) =>
      run('delete_login_backup', { ...target, name }),
    storageReport: () => call<StorageReport>('storage_report'),
    cancelOperation: (op: ArchiveOp) => run('cancel_operation', { op }),
  };
}

export type Api = ReturnType<typeof createApi>;
