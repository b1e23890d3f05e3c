import { useEffect, useRef } from 'preact/hooks';
import type { Bridge } from './bridge';
import type { TrayActionPayload } from './types';

export interface BridgeEventHandlers {
  launchLast(): void;
  launchProfile(id: string): void;
  checkForUpdates(): void;
  importBusy(): void;
  // profiles.json or preferences.json changed on disk (another process, a hand edit).
  stateChanged(files: string[]): void;
  launchFailed(name: string, status: number): void;
}

// The events the shell sends: the global shortcuts, the tray menu, a running data import,
// changes to the store's files and a start that failed.
// Both shortcut and tray events bring the window forward first.
export function useBridgeEvents(bridge: Bridge, handlers: BridgeEventHandlers) {
  const live = useRef(handlers);
  live.current = handlers;

  useEffect(() => {
    const offs: (() => void)[] = [];
    try {
      offs.push(
        bridge.listen('global-shortcut', (payload) => {
          bridge.showWindow();
          if (payload === 'launch-last') live.current.launchLast();
        }),
        bridge.listen('tray-action', (payload) => {
          bridge.showWindow();
          const action = payload as TrayActionPayload | null;
          if (!action || typeof action !== 'object') return;
          if (action.kind === 'launch-profile' && action.payload) live.current.launchProfile(action.payload);
          else if (action.kind === 'check-updates') live.current.checkForUpdates();
        }),
        bridge.listen('profile-import-busy', (payload) => {
          if (payload === true) live.current.importBusy();
        }),
        bridge.listen('state-changed', (payload) => {
          const files = (payload as { files?: unknown } | null)?.files;
          if (Array.isArray(files)) live.current.stateChanged(files.filter((f): f is string => typeof f === 'string'));
        }),
        // A desktop app that ended with a failure right after its start.
        bridge.listen('launch-failed', (payload) => {
          const failed = payload as { name?: unknown; status?: unknown } | null;
          if (!failed || typeof failed.name !== 'string' || typeof failed.status !== 'number') return;
          live.current.launchFailed(failed.name, failed.status);
        }),
      );
    } catch {
      // Without events the page still works through polling.
    }
    return () => offs.forEach((off) => off());
  }, [bridge]);
}
