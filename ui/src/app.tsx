import { createContext } from 'preact';
import { useContext, useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { errorText } from './bridge';
import { lookup, type MessageKey } from './catalogue';
import {
  FALLBACK_SHELL_STATE,
  ToastSlot,
  UPDATE_IDLE,
  defaultPreferences,
  isCliKind,
  join,
  mergePolled,
  reorderIds,
  tourShouldOpen,
  updateReducer,
  visibleProfiles,
  type Toast,
  type UpdateAction,
  type UpdateState,
} from './logic';
import type {
  AppKind,
  InstalledApp,
  LaunchResult,
  Preferences,
  Profile,
  ProfileEntry,
  ResetResult,
  ShellState,
  TrayActionPayload,
} from './types';
import { MainView } from './views';
import { EditProfileDialog, NewProfileDialog } from './dialogs';
import { DiagnosticsDialog, HistoryDialog, SettingsDialog, TourDialog, UpdateDialog } from './panels';
import { ToastView } from './toast';

export const POLL_MS = 4000;
export const INSTALL_TICK_MS = 3000;
export const INSTALL_TICKS = 60;
export const SILENT_UPDATE_DELAY_MS = 3000;

export type Panel = 'settings' | 'diagnostics' | 'history' | null;
export type CheckOutcome = 'offered' | 'none' | 'failed';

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
  bridge: Bridge;
  lang: Preferences['language'];
  t(key: MessageKey): string;
  prefs: Preferences;
  shell: ShellState;
  busy: Set<string>;
  actions: Actions;
  update: UpdateState;
  isMac: boolean;
}

export const AppContext = createContext<AppContextValue>(null as unknown as AppContextValue);
export const useApp = () => useContext(AppContext);

export function isMacPlatform(nav: Navigator | undefined): boolean {
  const text = nav ? `${(nav as { platform?: string }).platform ?? ''} ${nav.userAgent ?? ''}` : '';
  return /Mac|iPhone|iPad/.test(text);
}

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

export function App({ bridge }: { bridge: Bridge }) {
  const [shell, setShell] = useState<ShellState>(FALLBACK_SHELL_STATE);
  const [prefs, setPrefs] = useState<Preferences>(() => defaultPreferences(navigator.language));
  // Only preferences actually read from the core can ask for the tour.
  const [prefsRead, setPrefsRead] = useState(false);
  const [profiles, setProfiles] = useState<ProfileEntry[]>([]);
  const [installed, setInstalled] = useState<InstalledApp[]>([]);
  const [busy, setBusy] = useState<Set<string>>(() => new Set());
  const [toast, setToast] = useState<Toast | null>(null);
  const [selectedKind, setSelectedKind] = useState<AppKind>('claude');
  const [pendingOrder, setPendingOrder] = useState<string[] | null>(null);
  const [dragSource, setDragSource] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [newOpen, setNewOpen] = useState(false);
  const [editing, setEditing] = useState<ProfileEntry | null>(null);
  const [panel, setPanel] = useState<Panel>(null);
  const [tourOpen, setTourOpen] = useState(false);
  const [update, dispatchUpdate] = useReducer<UpdateState, UpdateAction>(updateReducer, UPDATE_IDLE);
  const [updateDialog, setUpdateDialog] = useState(false);
  const [installing, setInstalling] = useState(false);

  const selectedApp = shell.apps.find((a) => a.kind === selectedKind) ?? shell.apps[0];

  // Handlers registered once read the latest values through this.
  const live = useRef({ shell, prefs, profiles, installed, selectedKind, selectedApp, dragSource, update, installing });
  live.current = { shell, prefs, profiles, installed, selectedKind, selectedApp, dragSource, update, installing };

  const toastSlot = useMemo(() => new ToastSlot(setToast), []);
  const ticker = useRef<{ timer: ReturnType<typeof setInterval>; count: number } | null>(null);
  const polling = useRef(false);
  const isMac = useMemo(() => isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator), []);

  const actions = useMemo<Actions>(() => {
    const t = (key: MessageKey) => lookup(key, live.current.prefs.language);
    const stopTicker = () => {
      if (ticker.current) clearInterval(ticker.current.timer);
      ticker.current = null;
    };
    const a: Actions = {
      async refreshProfiles() {
        try {
          setProfiles(await bridge.invoke<ProfileEntry[]>('list_profiles'));
        } catch (e) {
          a.error(e);
        }
      },
      async refreshInstalled() {
        try {
          setInstalled(await bridge.invoke<InstalledApp[]>('list_installed_apps'));
        } catch (e) {
          a.error(e);
        }
      },
      async refreshAll() {
        await Promise.all([a.refreshProfiles(), a.refreshInstalled()]);
      },
      async poll() {
        if (polling.current) return;
        polling.current = true;
        try {
          const next = await bridge.invoke<ProfileEntry[]>('list_profiles');
          setProfiles((current) => mergePolled(current, next));
        } catch {
          // A missed poll is made up by the next one.
        } finally {
          polling.current = false;
        }
      },
      async runBusy(key, action) {
        setBusy((s) => new Set(s).add(key));
        try {
          return await action();
        } catch (e) {
          a.error(e);
          return undefined;
        } finally {
          setBusy((s) => {
            const next = new Set(s);
            next.delete(key);
            return next;
          });
        }
      },
      async setPreference(key, value) {
        const full = { ...live.current.prefs, [key]: value };
        try {
          const stored = await bridge.invoke<Preferences>('update_preferences', { preferences: full });
          setPrefs((p) => ({ ...p, ...stored }));
        } catch (e) {
          a.error(e);
        }
      },
      info: (text) => toastSlot.show('info', text),
      success: (text) => toastSlot.show('success', text),
      error: (value) => toastSlot.show('error', errorText(value)),
      dismissToast: () => toastSlot.dismiss(),
      selectKind(kind) {
        setSelectedKind(kind);
        setPendingOrder(null);
      },
      async launch(profile) {
        await a.runBusy(profile.id, async () => {
          let dir: string | null = null;
          if (isCliKind(profile.appKind)) {
            dir = await bridge.invoke<string | null>('choose_launch_directory', { prompt: t('selectLaunchDirectoryPrompt') });
            if (dir === null) return;
          }
          const result = await bridge.invoke<LaunchResult>('launch_profile', { id: profile.id, workingDirectory: dir });
          a.success(
            result?.wrapperPath ? join(t('toast.launched'), profile.name, 'Dock') : join(t('toast.launched'), profile.name),
          );
          await a.setPreference('lastLaunchedProfileId', profile.id);
          await a.refreshProfiles();
        });
      },
      async stop(profile) {
        await a.runBusy(profile.id, async () => {
          const n = await bridge.invoke<number>('stop_profile', { id: profile.id });
          a.info(n > 0 ? join(t('toast.stopped'), n) : join(profile.name, t('stopped')));
          await a.refreshProfiles();
        });
      },
      async restart(profile) {
        await a.runBusy(profile.id, async () => {
          let dir: string | null = null;
          if (isCliKind(profile.appKind)) {
            dir = await bridge.invoke<string | null>('choose_launch_directory', { prompt: t('selectLaunchDirectoryPrompt') });
            if (dir === null) return;
          }
          await bridge.invoke<LaunchResult>('restart_profile', { id: profile.id, workingDirectory: dir });
          a.success(join(t('toast.restarted'), profile.name));
          await a.setPreference('lastLaunchedProfileId', profile.id);
          await a.refreshProfiles();
        });
      },
      async clearLogin(profile) {
        await a.runBusy(profile.id, async () => {
          if (!window.confirm(`${t('resetLoginTitle')}\n\n${t('resetLoginMessage')}`)) return;
          const result = await bridge.invoke<ResetResult>('reset_profile_login', { id: profile.id });
          a.success(join(t('toast.saved'), result?.backupPath ?? profile.name));
          await a.refreshProfiles();
        });
      },
      async remove(profile) {
        await a.runBusy(profile.id, async () => {
          if (!window.confirm(`${t('deleteProfileTitle')}\n\n${t('deleteProfileMessage')}`)) return;
          await bridge.invoke('delete_profile', { id: profile.id, wipeData: false });
          a.info(join(t('toast.deleted'), profile.name));
          await a.refreshProfiles();
        });
      },
      async revealData(profile) {
        await a.runBusy(`reveal-${profile.id}`, () => bridge.invoke('reveal_path', { path: profile.dataDir }));
      },
      async wrapper(profile) {
        await a.runBusy(`wrap-${profile.id}`, async () => {
          if (profile.generatedAppPath) {
            await bridge.invoke('reveal_path', { path: profile.generatedAppPath });
            return;
          }
          const path = await bridge.invoke<string>('generate_wrapper', { id: profile.id });
          a.success(join(t('toast.wrapperGenerated'), path));
          await a.refreshProfiles();
        });
      },
      async revealPath(path) {
        try {
          await bridge.invoke('reveal_path', { path });
        } catch (e) {
          a.error(e);
        }
      },
      async openExternal(url) {
        try {
          await bridge.invoke('open_external', { url });
        } catch (e) {
          a.error(e);
        }
      },
      async launchOfficial() {
        const app = live.current.selectedApp;
        await a.runBusy(`official-${app.kind}`, async () => {
          await bridge.invoke('launch_official', { kind: app.kind });
          a.success(join(t('toast.launched'), app.displayName));
        });
      },
      async install() {
        const app = live.current.selectedApp;
        if (!app.installCommand || live.current.installing) return;
        setInstalling(true);
        live.current.installing = true;
        stopTicker();
        const tick = { count: 0, timer: setInterval(() => {
          tick.count += 1;
          void a.refreshInstalled();
          if (tick.count > INSTALL_TICKS) {
            stopTicker();
            setInstalling(false);
          }
        }, INSTALL_TICK_MS) };
        ticker.current = tick;
        try {
          await bridge.invoke('install_cli', { kind: app.kind });
        } catch (e) {
          setInstalling(false);
          a.error(e);
        }
      },
      async copyInstallCommand() {
        const command = live.current.selectedApp.installCommand;
        if (!command) return;
        try {
          await navigator.clipboard.writeText(command);
        } catch (e) {
          a.error(e);
        }
      },
      dragStart(id) {
        // Drag-over events may come before the next render.
        live.current.dragSource = id;
        setDragSource(id);
      },
      dragOver(id) {
        const source = live.current.dragSource;
        if (!source || source === id) return false;
        setDropTarget(id);
        return true;
      },
      dragLeave(id) {
        setDropTarget((current) => (current === id ? null : current));
      },
      async drop(id) {
        const source = live.current.dragSource;
        setDragSource(null);
        setDropTarget(null);
        live.current.dragSource = null;
        await commitOrder(source, id);
      },
      dragEnd() {
        live.current.dragSource = null;
        setDragSource(null);
        setDropTarget(null);
      },
      async moveBy(id, delta) {
        const ids = shownIds();
        const index = ids.indexOf(id);
        const target = ids[index + delta];
        if (index < 0 || target === undefined) return;
        await commitOrder(id, target);
      },
      openNew: () => setNewOpen(true),
      closeNew: () => setNewOpen(false),
      openEdit: (profile) => setEditing(profile),
      closeEdit: () => setEditing(null),
      openPanel: (p) => setPanel(p),
      finishTour() {
        setTourOpen(false);
        void a.setPreference('firstRunCompleted', true);
      },
      async checkForUpdates(manual) {
        dispatchUpdate({ type: 'check', manual });
        try {
          const offered = await bridge.checkUpdate();
          if (!offered) {
            dispatchUpdate({ type: 'none' });
            return 'none';
          }
          dispatchUpdate({ type: 'offered', update: offered });
          return 'offered';
        } catch (e) {
          dispatchUpdate({ type: 'failed' });
          if (manual) a.error(e);
          return 'failed';
        }
      },
      async checkFromSettings() {
        const outcome = await a.checkForUpdates(true);
        if (outcome === 'offered') setUpdateDialog(true);
        else if (outcome === 'none') a.info(t('updateUpToDate'));
        else a.error(t('updateError'));
      },
      async installUpdate() {
        if (!live.current.update.offered || live.current.update.phase === 'downloading') return;
        dispatchUpdate({ type: 'download' });
        try {
          await bridge.downloadAndInstallUpdate();
          dispatchUpdate({ type: 'installed' });
          await bridge.restart();
        } catch (e) {
          dispatchUpdate({ type: 'failed' });
          a.error(e);
        }
      },
      closeUpdate() {
        if (live.current.update.phase === 'downloading') return;
        setUpdateDialog(false);
        dispatchUpdate({ type: 'reset' });
      },
    };

    function shownIds(): string[] {
      return visibleProfiles(live.current.profiles, live.current.selectedKind, pendingRef.current).map((p) => p.id);
    }

    async function commitOrder(source: string | null, target: string) {
      const order = reorderIds(shownIds(), source, target);
      if (!order) return;
      const kind = live.current.selectedKind;
      setPendingOrder(order);
      pendingRef.current = order;
      try {
        await bridge.invoke('reorder_profiles', { kind, orderedIds: order });
        await a.refreshProfiles();
        setPendingOrder(null);
        pendingRef.current = null;
      } catch (e) {
        a.error(e);
      }
    }

    return a;
  }, [bridge, toastSlot]);

  const pendingRef = useRef<string[] | null>(pendingOrder);
  pendingRef.current = pendingOrder;

  // Start: preferences first, then the four loads at once, polling, listeners.
  useEffect(() => {
    bridge
      .invoke<ShellState>('get_shell_state')
      .then((s) => s && Array.isArray(s.apps) && s.apps.length > 0 && setShell(s))
      .catch(() => {});
    bridge
      .invoke<Preferences>('get_preferences')
      .then((stored) => {
        setPrefs((p) => ({ ...p, ...stored }));
        setPrefsRead(true);
      })
      .catch(() => {});
    void actions.refreshProfiles();
    void actions.refreshInstalled();

    let interval: ReturnType<typeof setInterval> | null = null;
    const startPolling = () => {
      if (interval === null) interval = setInterval(() => void actions.poll(), POLL_MS);
    };
    const stopPolling = () => {
      if (interval !== null) clearInterval(interval);
      interval = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') {
        void actions.poll();
        startPolling();
      } else {
        stopPolling();
      }
    };
    if (document.visibilityState === 'visible') startPolling();
    document.addEventListener('visibilitychange', onVisibility);

    const offs: (() => void)[] = [];
    try {
      offs.push(
        bridge.listen('global-shortcut', (payload) => {
          bridge.showWindow();
          const { prefs: p, profiles: list } = live.current;
          if (payload !== 'launch-last' || !p.lastLaunchedProfileId) return;
          const profile = list.find((x) => x.id === p.lastLaunchedProfileId);
          if (profile) void actions.launch(profile);
        }),
        bridge.listen('tray-action', (payload) => {
          bridge.showWindow();
          const action = payload as TrayActionPayload | null;
          if (!action || typeof action !== 'object') return;
          if (action.kind === 'launch-profile' && action.payload) {
            const profile = live.current.profiles.find((x) => x.id === action.payload);
            if (profile) void actions.launch(profile);
          } else if (action.kind === 'check-updates') {
            void actions.checkForUpdates(true);
          }
        }),
        bridge.listen('profile-import-busy', (payload) => {
          if (payload === true) actions.info(lookup('importBusy', live.current.prefs.language));
        }),
      );
    } catch {
      // Without events the page still works through polling.
    }

    const silent = setTimeout(() => void actions.checkForUpdates(false), SILENT_UPDATE_DELAY_MS);

    return () => {
      stopPolling();
      document.removeEventListener('visibilitychange', onVisibility);
      offs.forEach((off) => off());
      clearTimeout(silent);
      toastSlot.dismiss();
      if (ticker.current) clearInterval(ticker.current.timer);
      ticker.current = null;
    };
  }, [bridge, actions, toastSlot]);

  // Theme and language on the document root.
  useEffect(() => {
    document.documentElement.dataset.theme = prefs.theme;
    document.documentElement.lang = prefs.language;
  }, [prefs.theme, prefs.language]);

  useEffect(() => {
    setTourOpen(tourShouldOpen(prefsRead, prefs.firstRunCompleted, profiles.length));
  }, [prefsRead, prefs.firstRunCompleted, profiles.length]);

  // The install ticker ends as soon as the selected kind shows up as installed.
  useEffect(() => {
    if (!installing) return;
    if (installed.some((i) => i.kind === selectedKind)) {
      if (ticker.current) clearInterval(ticker.current.timer);
      ticker.current = null;
      setInstalling(false);
    }
  }, [installing, installed, selectedKind]);

  // Keyboard shortcuts with the platform's command modifier.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(isMac ? e.metaKey : e.ctrlKey) || e.altKey) return;
      if (isEditable(document.activeElement)) return;
      const key = e.key.toLowerCase();
      if (key === 'n') {
        e.preventDefault();
        actions.openNew();
      } else if (key === ',') {
        e.preventDefault();
        actions.openPanel('settings');
      } else if (key === 'r') {
        e.preventDefault();
        void actions.refreshAll();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [actions, isMac]);

  const ctx = useMemo<AppContextValue>(
    () => ({
      bridge,
      lang: prefs.language,
      t: (key) => lookup(key, prefs.language),
      prefs,
      shell,
      busy,
      actions,
      update,
      isMac,
    }),
    [bridge, prefs, shell, busy, actions, update, isMac],
  );

  const rows = visibleProfiles(profiles, selectedKind, pendingOrder);
  const installedEntry = installed.find((i) => i.kind === selectedKind) ?? null;

  return (
    <AppContext.Provider value={ctx}>
      <MainView
        app={selectedApp}
        installedEntry={installedEntry}
        installing={installing}
        rows={rows}
        dragSource={dragSource}
        dropTarget={dropTarget}
      />
      {newOpen && <NewProfileDialog app={selectedApp} />}
      {editing && <EditProfileDialog profile={editing} running={profiles.find((p) => p.id === editing.id)?.isRunning ?? editing.isRunning} wrappersSupported={selectedApp.platformSupport.supportsWrappers} />}
      {panel === 'settings' && <SettingsDialog app={selectedApp} />}
      {panel === 'diagnostics' && <DiagnosticsDialog />}
      {panel === 'history' && <HistoryDialog />}
      {tourOpen && <TourDialog />}
      {updateDialog && update.offered && <UpdateDialog offered={update.offered} />}
      <ToastView toast={toast} />
    </AppContext.Provider>
  );
}
