import { useEffect, useMemo, useState } from 'preact/hooks';
import { createApi, type Api } from './api';
import type { Bridge } from './bridge';
import { lookup, type MessageKey } from './catalogue';
import { AppContext, type Actions, type AppContextValue, type Panel } from './context';
import { FALLBACK_SHELL_STATE, tourShouldOpen } from './logic';
import type { ProfileEntry, ShellState } from './types';
import { useBridgeEvents } from './use-bridge-events';
import { useInstalledApps } from './use-installed-apps';
import { isMacPlatform, useKeyboardShortcuts } from './use-keyboard-shortcuts';
import { useBusy, useNotices } from './use-notices';
import { usePreferences } from './use-preferences';
import { useProfileActions } from './use-profile-actions';
import { useProfiles } from './use-profiles';
import { useUpdates } from './use-updates';
import { MainView } from './views';
import { EditProfileDialog, NewProfileDialog } from './profile-dialogs';
import { SettingsDialog } from './settings-dialog';
import { DiagnosticsDialog } from './diagnostics-dialog';
import { HistoryDialog } from './history-dialog';
import { TourDialog } from './tour-dialog';
import { UpdateDialog } from './update-dialog';
import { ToastView } from './toast';

function useShellState(api: Api): ShellState {
  const [shell, setShell] = useState<ShellState>(FALLBACK_SHELL_STATE);
  useEffect(() => {
    api
      .getShellState()
      .then((s) => s && Array.isArray(s.apps) && s.apps.length > 0 && setShell(s))
      .catch(() => {});
  }, [api]);
  return shell;
}

export function App({ bridge }: { bridge: Bridge }) {
  const api = useMemo(() => createApi(bridge), [bridge]);
  const { toast, notify } = useNotices();
  const shell = useShellState(api);
  const { prefs, prefsRead, live: livePrefs, setPreference } = usePreferences(api, notify);
  // Handlers made once speak the language chosen at the time they run.
  const liveT = useMemo(() => (key: MessageKey) => lookup(key, livePrefs.current.language), [livePrefs]);
  const profiles = useProfiles(api, notify);
  const selectedApp = shell.apps.find((a) => a.kind === profiles.selectedKind) ?? shell.apps[0];
  const installedApps = useInstalledApps(api, notify, profiles.selectedKind, selectedApp);
  const updates = useUpdates(api, notify, liveT);
  const { busy, runBusy } = useBusy(notify);
  const profileActions = useProfileActions(
    { api, notify, t: liveT, runBusy, setPreference, refreshProfiles: profiles.ops.refreshProfiles },
    selectedApp,
  );

  const [newOpen, setNewOpen] = useState(false);
  const [editing, setEditing] = useState<ProfileEntry | null>(null);
  const [panel, setPanel] = useState<Panel>(null);
  const [tourOpen, setTourOpen] = useState(false);
  const isMac = useMemo(() => isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator), []);

  const actions = useMemo<Actions>(
    () => ({
      ...profiles.ops,
      ...installedApps.ops,
      ...updates.ops,
      ...profileActions,
      async refreshAll() {
        await Promise.all([profiles.ops.refreshProfiles(), installedApps.ops.refreshInstalled()]);
      },
      runBusy,
      setPreference,
      info: notify.info,
      success: notify.success,
      error: notify.error,
      dismissToast: notify.dismiss,
      openNew: () => setNewOpen(true),
      closeNew: () => setNewOpen(false),
      openEdit: (profile) => setEditing(profile),
      closeEdit: () => setEditing(null),
      openPanel: (p) => setPanel(p),
      finishTour() {
        setTourOpen(false);
        void setPreference('firstRunCompleted', true);
      },
    }),
    [profiles.ops, installedApps.ops, updates.ops, profileActions, runBusy, setPreference, notify],
  );

  const launchById = (id: string | null) => {
    const profile = id ? profiles.profiles.find((x) => x.id === id) : undefined;
    if (profile) void actions.launch(profile);
  };
  useBridgeEvents(bridge, {
    launchLast: () => launchById(prefs.lastLaunchedProfileId),
    launchProfile: launchById,
    checkForUpdates: () => void actions.checkForUpdates(true),
    importBusy: () => actions.info(lookup('importBusy', prefs.language)),
    launchFailed: (name, status) => notify.error(`${name}: ${lookup('toast.launchFailed', prefs.language)} ${status}`),
  });

  const shortcuts = useMemo(
    () => ({
      newProfile: actions.openNew,
      settings: () => actions.openPanel('settings'),
      refresh: () => void actions.refreshAll(),
    }),
    [actions],
  );
  useKeyboardShortcuts(isMac, shortcuts);

  useEffect(() => {
    setTourOpen(tourShouldOpen(prefsRead, prefs.firstRunCompleted, profiles.profiles.length));
  }, [prefsRead, prefs.firstRunCompleted, profiles.profiles.length]);

  const ctx = useMemo<AppContextValue>(
    () => ({
      api,
      lang: prefs.language,
      t: (key) => lookup(key, prefs.language),
      prefs,
      shell,
      busy,
      actions,
      update: updates.update,
      isMac,
    }),
    [api, prefs, shell, busy, actions, updates.update, isMac],
  );

  const update = updates.update;
  return (
    <AppContext.Provider value={ctx}>
      <MainView
        app={selectedApp}
        installedEntry={installedApps.installedEntry}
        installing={installedApps.installing}
        rows={profiles.rows}
        dragSource={profiles.dragSource}
        dropTarget={profiles.dropTarget}
      />
      {newOpen && <NewProfileDialog app={selectedApp} />}
      {editing && (
        <EditProfileDialog
          profile={editing}
          running={profiles.profiles.find((p) => p.id === editing.id)?.isRunning ?? editing.isRunning}
          wrappersSupported={selectedApp.platformSupport.supportsWrappers}
        />
      )}
      {panel === 'settings' && <SettingsDialog app={selectedApp} />}
      {panel === 'diagnostics' && <DiagnosticsDialog />}
      {panel === 'history' && <HistoryDialog />}
      {tourOpen && <TourDialog />}
      {updates.dialogOpen && update.offered && <UpdateDialog offered={update.offered} />}
      <ToastView toast={toast} />
    </AppContext.Provider>
  );
}
