import { useMemo, useRef } from 'preact/hooks';
import type { Api } from './api';
import type { MessageKey } from './catalogue';
import { isCliKind, join } from './logic';
import type { AppDescriptor, Preferences, Profile } from './types';
import type { Notify } from './use-notices';

interface Deps {
  api: Api;
  notify: Notify;
  t: (key: MessageKey) => string;
  runBusy<T>(key: string, action: () => Promise<T>): Promise<T | undefined>;
  setPreference<K extends keyof Preferences>(key: K, value: Preferences[K]): Promise<void>;
  refreshProfiles(): Promise<void>;
}

// What a profile row and the official app row do; each operation marks its row busy while it runs.
export function useProfileActions(deps: Deps, selectedApp: AppDescriptor) {
  const live = useRef(selectedApp);
  live.current = selectedApp;
  const { api, notify, t, runBusy, setPreference, refreshProfiles } = deps;

  return useMemo(() => {
    // A command-line profile starts in a folder the user picks; undefined when the pick is cancelled.
    const launchFolder = async (profile: Profile): Promise<string | null | undefined> => {
      if (!isCliKind(profile.appKind)) return null;
      return (await api.chooseLaunchDirectory(t('selectLaunchDirectoryPrompt'))) ?? undefined;
    };
    const confirmed = (title: MessageKey, message: MessageKey) => window.confirm(`${t(title)}\n\n${t(message)}`);

    return {
      async launch(profile: Profile) {
        await runBusy(profile.id, async () => {
          const dir = await launchFolder(profile);
          if (dir === undefined) return;
          const result = await api.launchProfile(profile.id, dir);
          notify.success(
            result?.wrapperPath ? join(t('toast.launched'), profile.name, 'Dock') : join(t('toast.launched'), profile.name),
          );
          await setPreference('lastLaunchedProfileId', profile.id);
          await refreshProfiles();
        });
      },
      async stop(profile: Profile) {
        await runBusy(profile.id, async () => {
          const n = await api.stopProfile(profile.id);
          notify.info(n > 0 ? join(t('toast.stopped'), n) : join(profile.name, t('stopped')));
          await refreshProfiles();
        });
      },
      async restart(profile: Profile) {
        await runBusy(profile.id, async () => {
          const dir = await launchFolder(profile);
          if (dir === undefined) return;
          await api.restartProfile(profile.id, dir);
          notify.success(join(t('toast.restarted'), profile.name));
          await setPreference('lastLaunchedProfileId', profile.id);
          await refreshProfiles();
        });
      },
      async clearLogin(profile: Profile) {
        await runBusy(profile.id, async () => {
          if (!confirmed('resetLoginTitle', 'resetLoginMessage')) return;
          const result = await api.resetProfileLogin(profile.id);
          notify.success(join(t('toast.saved'), result?.backupPath ?? profile.name));
          await refreshProfiles();
        });
      },
      async remove(profile: Profile) {
        await runBusy(profile.id, async () => {
          if (!confirmed('deleteProfileTitle', 'deleteProfileMessage')) return;
          await api.deleteProfile(profile.id, false);
          notify.info(join(t('toast.deleted'), profile.name));
          await refreshProfiles();
        });
      },
      async revealData(profile: Profile) {
        await runBusy(`reveal-${profile.id}`, () => api.revealPath(profile.dataDir));
      },
      async wrapper(profile: Profile) {
        await runBusy(`wrap-${profile.id}`, async () => {
          if (profile.generatedAppPath) {
            await api.revealPath(profile.generatedAppPath);
            return;
          }
          const path = await api.generateWrapper(profile.id);
          notify.success(join(t('toast.wrapperGenerated'), path));
          await refreshProfiles();
        });
      },
      async revealPath(path: string) {
        try {
          await api.revealPath(path);
        } catch (e) {
          notify.error(e);
        }
      },
      async openExternal(url: string) {
        try {
          await api.openExternal(url);
        } catch (e) {
          notify.error(e);
        }
      },
      async launchOfficial() {
        const app = live.current;
        await runBusy(`official-${app.kind}`, async () => {
          await api.launchOfficial(app.kind);
          notify.success(join(t('toast.launched'), app.displayName));
        });
      },
    };
  }, [api, notify, t, runBusy, setPreference, refreshProfiles]);
}
