import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { createApi, type Api } from './api';
import type { Bridge } from './bridge';
import { flavoured, lookup, type MessageKey } from './catalogue';
import { AppContext, type Actions, type AppContextValue, type Panel } from './context';
import { FALLBACK_SHELL_STATE, firstKind, homeFolder, tourShouldOpen } from './logic';
import type { Profile, ProfileEntry, ShellState } from './types';
import { ConfirmDialog, FolderDialog } from './prompt-dialogs';
import type { ConfirmRequest } from './use-profile-actions';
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
import { DataTools } from './data-tools';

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

// Shown instead of the page once the loopback bridge refuses its token: every call would fail.
function SessionEnded({ language }: { language: string }) {
  return (
    <main class="session-ended" role="alert">
      <h1 class="brand-name">Lumenary</h1>
      <h2>{lookup('sessionEndedTitle', language)}</h2>
      <p>{lookup('sessionEnded', language)}</p>
    </main>
  );
}

interface Pending<Q, A> {
  request: Q;
  answer(value: A): void;
}

export function App({ bridge }: { bridge: Bridge }) {
  const [ended, setEnded] = useState(false);
  useEffect(() => bridge.onSessionEnded?.(() => setEnded(true)), [bridge]);
  const api = useMemo(() => createApi(bridge), [bridge]);
  const langRef = useRef('en');
  const { toast, notify } = useNotices(() => langRef.current);
  const shell = useShellState(api);
  const { prefs, prefsRead, live: livePrefs, setPreference, reload: reloadPreferences } = usePreferences(api, notify);
  langRef.current = prefs.language;
  // Handlers made once speak the language chosen at the time they run.
  const liveT = useMemo(() => (key: MessageKey) => lookup(key, livePrefs.current.language), [livePrefs]);
  const profiles = useProfiles(api, notify);
  const selectedApp = shell.apps.find((a) => a.kind === profiles.selectedKind) ?? shell.apps[0];
  const installedApps = useInstalledApps(api, notify, profiles.selectedKind, selectedApp);
  const updates = useUpdates(api, notify, liveT);
  const { busy, runBusy } = useBusy(notify);
  const [confirming, setConfirming] = useState<Pending<ConfirmRequest, boolean> | null>(null);
  const [asking, setAsking] = useState<Pending<Profile, string | undefined> | null>(null);
  const [progress, setProgress] = useState<string | null>(null);
  const liveShell = useRef(shell);
  liveShell.current = shell;
  const liveProfiles = useRef(profiles.profiles);
  liveProfiles.current = profiles.profiles;
  const profileActions = useProfileActions(
    {
      api,
      notify,
      t: liveT,
      lang: () => livePrefs.current.language,
      platform: () => liveShell.current.platform,
      runBusy,
      setPreference,
      refreshProfiles: profiles.ops.refreshProfiles,
      pollFast: profiles.ops.pollFast,
      confirm: (request) => new Promise((resolve) => setConfirming({ request, answer: resolve })),
      askFolder: (profile) => new Promise((resolve) => setAsking({ request: profile, answer: resolve })),
      profiles: () => liveProfiles.current,
      setProgress,
    },
    selectedApp,
  );

  // Opens on a kind that has something to show, once both lists have arrived.
  useEffect(() => {
    if (profiles.loaded && installedApps.loaded)
      profiles.ops.openOn(firstKind(shell.apps.map((a) => a.kind), profiles.profiles, installedApps.installed));
  }, [profiles.loaded, installedApps.loaded, shell]);

  const [newOpen, setNewOpen] = useState(false);
  const [editing, setEditing] = useState<ProfileEntry | null>(null);
  const [exporting, setExporting] = useState<ProfileEntry | null>(null);
  const [panel, setPanel] = useState<Panel>(null);
  const [tourOpen, setTourOpen] = useState(false);
  const isMac = useMemo(() => isMacPlatform(typeof navigator === 'undefined' ? undefined : navigator), []);

  const actions = useMemo<Actions>(
    () => ({
      ...profiles.ops,
      ...installedApps.ops,
      ...updates.ops,
      ...profileActions,
      profiles: () => liveProfiles.current,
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
    stateChanged: (files) => {
      if (files.includes('profiles')) void profiles.ops.refreshProfiles();
      if (files.includes('preferences')) void reloadPreferences();
    },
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
      tf: (key) => lookup(flavoured(key, shell.platform), prefs.language),
      prefs,
      progress,
      shell,
      busy,
      actions,
      update: updates.update,
      isMac,
    }),
    [api, prefs, shell, busy, actions, updates.update, isMac, progress],
  );

  const update = updates.update;
  if (ended) return <SessionEnded language={prefs.language} />;
  const answerConfirm = (ok: boolean) => {
    confirming?.answer(ok);
    setConfirming(null);
  };
  const answerFolder = (folder: string | undefined) => {
    asking?.answer(folder);
    setAsking(null);
  };
  return (
    <AppContext.Provider value={ctx}>
      <MainView
        app={selectedApp}
        installedEntry={installedApps.installedEntry}
        installing={installedApps.installing}
        rows={profiles.rows}
        dragSource={profiles.dragSource}
        dropTarget={profiles.dropTarget}
        tools={<DataTools bridge={bridge} exporting={exporting} onExportClosed={() => setExporting(null)} />}
      />
      {newOpen && <NewProfileDialog app={selectedApp} />}
      {editing && (
        <EditProfileDialog
          profile={editing}
          running={profiles.profiles.find((p) => p.id === editing.id)?.isRunning ?? editing.isRunning}
          wrappersSupported={selectedApp.platformSupport.supportsWrappers}
          onExport={() => {
            setExporting(editing);
            setEditing(null);
          }}
        />
      )}
      {panel === 'settings' && <SettingsDialog app={selectedApp} />}
      {panel === 'diagnostics' && <DiagnosticsDialog />}
      {panel === 'history' && <HistoryDialog />}
      {tourOpen && <TourDialog />}
      {updates.dialogOpen && update.offered && <UpdateDialog offered={update.offered} />}
      {confirming && <ConfirmDialog request={confirming.request} onAnswer={answerConfirm} />}
      {asking && (
        <FolderDialog
          name={asking.request.name}
          initial={asking.request.lastFolder || homeFolder(shell)}
          suggestions={[asking.request.lastFolder, homeFolder(shell)].filter((f, i, all): f is string => !!f && all.indexOf(f) === i)}
          onAnswer={answerFolder}
        />
      )}
      <ToastView toast={toast} />
    </AppContext.Provider>
  );
}
