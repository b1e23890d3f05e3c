export type AppKind = 'claude' | 'claude-cli' | 'codex' | 'codex-cli';
export type ProfileColor = 'orange' | 'blue' | 'green' | 'purple' | 'gray';
export type Theme = 'light' | 'dark' | 'system';

export interface PlatformSupport {
  platform: string;
  supportsWrappers: boolean;
  wrapperLabel: string;
  supportsBundleDiscovery: boolean;
  launchIsolationStrategy: string;
}

export interface AppDescriptor {
  kind: AppKind;
  flavor: 'desktop' | 'cli';
  displayName: string;
  officialName: string;
  downloadUrl: string;
  installCommand: string | null;
  defaultDataDir: string;
  profileRoot: string;
  wrapperRoot: string;
  platformSupport: PlatformSupport;
}

export interface ShortcutBinding {
  action: string;
  keys: string;
}

export interface ShortcutState {
  backend: 'x11' | 'portal' | 'none';
  bindings: ShortcutBinding[];
  unavailableReason: string | null;
}

export interface ShellState {
  platform: string;
  appSupportRoot: string;
  configPath: string;
  apps: AppDescriptor[];
  home?: string;
  // Absent from cores that do not report the global shortcuts.
  shortcuts?: ShortcutState;
}

export interface Profile {
  id: string;
  appKind: AppKind;
  name: string;
  color: ProfileColor;
  dataDir: string;
  generatedAppPath: string | null;
  createdAt: string;
  lastLaunchedAt: string | null;
  // The folder a command-line profile was last launched in, when the core records it.
  lastFolder?: string | null;
}

export interface ProfileEntry extends Profile {
  isRunning: boolean;
}

export interface InstalledApp {
  kind: AppKind;
  appPath: string;
  executablePath: string;
  version: string | null;
}

export interface Preferences {
  theme: Theme;
  autoGenerateWrappers: boolean;
  language: 'zh' | 'en' | 'ja';
  firstRunCompleted: boolean;
  globalShortcutsEnabled: boolean;
  lastLaunchedProfileId: string | null;
  autoPurgeCacheOnStop: boolean;
}

export interface LaunchResult {
  info: InstalledApp | null;
  wrapperPath: string | null;
  profile: Profile;
  alreadyRunning: boolean;
}

export interface DataSizeReport {
  total: number;
  totalDisplay: string;
  purgeable: number;
  purgeableDisplay: string;
}

export interface SkippedPurge {
  id: string;
  name: string;
  reason: 'running' | 'outside' | string;
}

export interface PurgeAllReport {
  bytesFreed: number;
  purged: string[];
  skippedRunning: string[];
  // Newer cores name why each profile was left alone; skippedRunning stays for older ones.
  skipped?: SkippedPurge[];
}

export interface AppMetadata {
  version: string;
  platform: string;
  appSupportRoot: string;
  profilesConfig: string;
  profilesRoot: string;
  wrappersRoot: string;
  backupsRoot: string;
  profileCount: number;
  runningCount: number;
}

export interface RunningInstance {
  pid: number;
  dataDir: string;
}

// A process outside Lumenary's own that holds a profile's data folder open.
export interface FolderUser {
  pid: number;
  command: string;
}

export interface DiagnosticsProfile {
  id: string;
  name: string;
  isRunning: boolean;
  alsoUsingFolder: FolderUser[];
}

export interface LaunchLog {
  id: string;
  name: string;
  lines: string[];
}

export interface Diagnostics {
  metadata: AppMetadata;
  installedApps: InstalledApp[];
  runningInstances: RunningInstance[];
  profiles: DiagnosticsProfile[];
  launchLogs: LaunchLog[];
  notes: string[];
}

export interface HistoryEntry {
  at: string;
  kind: string;
  profileName: string | null;
  message: string;
}

export interface OfferedUpdate {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
}

export interface TrayActionPayload {
  kind: string;
  payload: string | null;
}

export interface ResetResult {
  profile: Profile;
  backupPath: string | null;
}
