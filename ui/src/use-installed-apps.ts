import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import type { AppDescriptor, AppKind, InstalledApp } from './types';
import type { Notify } from './use-notices';

export const INSTALL_TICK_MS = 3000;
export const INSTALL_TICKS = 60;

// The official apps found on this machine, and the one-click install of a missing command-line
// tool: the install runs in a terminal the page cannot watch, so it looks again every few
// seconds until the tool shows up or the ticks run out.
export function useInstalledApps(api: Api, notify: Notify, selectedKind: AppKind, selectedApp: AppDescriptor) {
  const [installed, setInstalled] = useState<InstalledApp[]>([]);
  const [installing, setInstalling] = useState(false);
  const [loaded, setLoaded] = useState(false);
  const live = useRef({ selectedApp, installing });
  live.current = { selectedApp, installing };
  const ticker = useRef<ReturnType<typeof setInterval> | null>(null);

  const stopTicker = useMemo(
    () => () => {
      if (ticker.current) clearInterval(ticker.current);
      ticker.current = null;
    },
    [],
  );

  const ops = useMemo(() => {
    const refreshInstalled = async () => {
      try {
        setInstalled(await api.listInstalledApps());
      } catch (e) {
        notify.error(e);
      }
      setLoaded(true);
    };
    return {
      refreshInstalled,
      async install() {
        const app = live.current.selectedApp;
        if (!app.installCommand || live.current.installing) return;
        setInstalling(true);
        live.current.installing = true;
        stopTicker();
        let count = 0;
        ticker.current = setInterval(() => {
          count += 1;
          void refreshInstalled();
          if (count > INSTALL_TICKS) {
            stopTicker();
            setInstalling(false);
          }
        }, INSTALL_TICK_MS);
        try {
          await api.installCli(app.kind);
        } catch (e) {
          setInstalling(false);
          notify.error(e);
        }
      },
      async copyInstallCommand() {
        const command = live.current.selectedApp.installCommand;
        if (!command) return;
        try {
          await navigator.clipboard.writeText(command);
        } catch (e) {
          notify.error(e);
        }
      },
    };
  }, [api, notify, stopTicker]);

  useEffect(() => {
    void ops.refreshInstalled();
    return stopTicker;
  }, [ops, stopTicker]);

  // The ticker ends as soon as the selected kind shows up as installed.
  useEffect(() => {
    if (!installing) return;
    if (installed.some((i) => i.kind === selectedKind)) {
      stopTicker();
      setInstalling(false);
    }
  }, [installing, installed, selectedKind, stopTicker]);

  return {
    installed,
    installing,
    loaded,
    installedEntry: installed.find((i) => i.kind === selectedKind) ?? null,
    ops,
  };
}
