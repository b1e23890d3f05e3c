// What the App hands down to every view and dialog; kept apart from the App so that the parts
// it renders do not import the module that imports them.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { Api } from './api';
import type { MessageKey } from './catalogue';
import type { UpdateState } from './logic';
import type { AppKind, Preferences, Profile, ProfileEntry, ShellState } from './types';

export type Panel = 'settings' | 'diagnostics' | 'history' | null;
export type CheckOutcome = 'offered' | 'none' | 'failed' | 'unavailable';

export interface Actions {
  refreshProfiles(): Promise<void>;
  refreshInstalled(): Promise<void>;
  refreshAll(): Promise<void>;
  poll(): Promise<void>;
  runBusy<T>(key: string, action: () => Promise<T>): Promise<T | undefined>;
  setPreference<K extends keyof Preferences>(key: K, value: Preferences[K]): Promise<void>;
  info(text: string): void;
  success(text: string): void;
  error(value: unknown): void;
  dismissToast(): void;
  selectKind(kind: AppKind): void;
  launch(profile: Profile): Promise<void>;
  stop(profile: Profile): Promise<void>;
  restart(profile: Profile): Promise<void>;
  clearLogin(profile: Profile): Promise<void>;
  remove(profile: Profile): Promise<void>;
  revealData(profile: Profile): Promise<void>;
  wrapper(profile: Profile): Promise<void>;
  revealPath(path: string): Promise<void>;
  openExternal(url: string): Promise<void>;
  launchOfficial(): Promise<void>;
  generateAll(): Promise<void>;
  copyTerminalCommand(profile: Profile): Promise<void>;
  profiles(): ProfileEntry[];
  pollFast(): void;
  openOn(kind: AppKind): void;
  install(): Promise<void>;
  copyInstallCommand(): Promise<void>;
  dragStart(id: string): void;
  // True when a drop on this row is allowed.
  dragOver(id: string): boolean;
  dragLeave(id: string): void;
  drop(id: string): Promise<void>;
  dragEnd(): void;
  moveBy(id: string, delta: number): Promise<void>;
  openNew(): void;
  closeNew(): void;
  openEdit(profile: ProfileEntry): void;
  closeEdit(): void;
  openPanel(panel: Panel): void;
  finishTour(): void;
  checkForUpdates(manual: boolean): Promise<CheckOutcome>;
  checkFromSettings(): Promise<void>;
  installUpdate(): Promise<void>;
  closeUpdate(): void;
}

export interface AppContextValue {
  api: Api;
  lang: Preferences['language'];
  t(key: MessageKey): string;
  // The text for the platform's flavour (launchers in the app menu on Linux).
  tf(key: MessageKey): string;
  prefs: Preferences;
  // How far a long operation has got, while it runs.
  progress: string | null;
  shell: ShellState;
  busy: Set<string>;
  actions: Actions;
  update: UpdateState;
  isMac: boolean;
}

export const AppContext = createContext<AppContextValue>(null as unknown as AppContextValue);
export const useApp = () => useContext(AppContext);
