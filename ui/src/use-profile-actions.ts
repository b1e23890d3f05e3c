import { useMemo, useRef } from 'preact/hooks';
import type { Api } from './api';
import { errorText } from './bridge';
import { fill, flavoured, type MessageKey } from './catalogue';
import { isNoFolderChooser, localizeError } from './errors';
import { isCliKind, join, terminalCommand } from './logic';
import type { AppDescriptor, Preferences, Profile } from './types';
import type { Notify } from './use-notices';

export interface ConfirmRequest {
  title: string;
  message: string;
  // The act, as the confirming button says it.
  act: string;
}

interface Deps {
  api: Api;
  notify: Notify;
  t: (key: MessageKey) => string;
  lang: () => string;
  platform: () => string;
  runBusy<T>(key: string, action: () => Promise<T>): Promise<T | undefined>;
  setPreference<K extends keyof Preferences>(key: K, value: Preferences[K]): Promise<void>;
  refreshProfiles(): Promise<void>;
  // Looks often for a while, so a started or stopped process shows at once.
  pollFast(): void;
  confirm(request: ConfirmRequest): Promise<boolean>;
  // The in-page folder field, for when the system offers no chooser; undefined when cancelled.
  askFolder(profile: Profile): Promise<string | undefined>;
  profiles(): Profile[];
  setProgress(text: string | null): void;
}

// What a profile row and the official app row do; each operation marks its row busy while it runs.
export function useProfileActions(deps: Deps, selectedApp: AppDescriptor) {
  const live = useRef(selectedApp);
  live.current = selectedApp;
  const liveDeps = useRef(deps);
  liveDeps.current = deps;
  const { api, notify, t, runBusy, setPreference, refreshProfiles } = deps;

  return useMemo(() => {
    const d = () => liveDeps.current;
    const tf = (key: MessageKey) => t(flavoured(key, d().platform()));
    // A command-line profile starts in a folder the user picks; undefined when the pick is cancelled.
    const launchFolder = async (profile: Profile): Promise<string | null | undefined> => {
      if (!isCliKind(profile.appKind)) return null;
      let answer: Awaited<ReturnType<Api['chooseLaunchDirectory']>>;
      try {
        answer = await api.chooseLaunchDirectory(t('selectLaunchDirectoryPrompt'));
      } catch (e) {
        if (!isNoFolderChooser(errorText(e))) throw e;
        return d().askFolder(profile);
      }
      if (answer && typeof answer === 'object' && answer.needsFolder) return d().askFolder(profile);
      return typeof answer === 'string' ? answer : undefined;
    };
    const afterChange = async () => {
      await refreshProfiles();
      d().pollFast();
    };

    return {
      async launch(profile: Profile) {
        await runBusy(profile.id, async () => {
          const dir = await launchFolder(profile);
          if (dir === undefined) return;
          const result = await api.launchProfile(profile.id, dir);
          const dock = result?.wrapperPath && d().platform() !== 'linux';
          notify.success(dock ? join(t('toast.launched'), profile.name, 'Dock') : join(t('toast.launched'), profile.name));
          await setPreference('lastLaunchedProfileId', profile.id);
          await afterChange();
        });
      },
      async stop(profile: Profile) {
        await runBusy(profile.id, async () => {
          const n = await api.stopProfile(profile.id);
          notify.info(join(profile.name, n > 0 ? fill(t('toast.stoppedCount'), { count: n }) : t('stopped')));
          await afterChange();
        });
      },
      async restart(profile: Profile) {
        await runBusy(profile.id, async () => {
          const dir = await launchFolder(profile);
          if (dir === undefined) return;
          await api.restartProfile(profile.id, dir);
          notify.success(join(t('toast.restarted'), profile.name));
          await setPreference('lastLaunchedProfileId', profile.id);
          await afterChange();
        });
      },
      async clearLogin(profile: Profile) {
        const ok = await d().confirm({
          title: fill(t('confirm.resetTitle'), { name: profile.name }),
          message: t('resetLoginMessage'),
          act: t('resetLogin'),
        });
        if (!ok) return;
        await runBusy(profile.id, async () => {
          const result = await api.resetProfileLogin(profile.id);
          const parts = [t('toast.loginCleared'), profile.name];
          if (result?.backupPath) parts.push(`${t('toast.backupIn')} ${result.backupPath}`);
          notify.success(join(...parts));
          await afterChange();
        });
      },
      async remove(profile: Profile) {
        const ok = await d().confirm({
          title: fill(t('confirm.deleteTitle'), { name: profile.name }),
          message: t('deleteProfileMessage'),
          act: t('delete'),
        });
        if (!ok) return;
        await runBusy(profile.id, async () => {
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
          notify.success(join(tf('toast.wrapperGenerated'), path));
          await refreshProfiles();
        });
      },
      // One profile at a time, so the page can say how far it got and which ones failed.
      async generateAll() {
        await runBusy('regenerate-all', async () => {
          const all = d().profiles();
          const failed: string[] = [];
          let done = 0;
          for (const [i, p] of all.entries()) {
            d().setProgress(fill(t('generateProgress'), { count: i + 1, total: all.length }));
            try {
              await api.generateWrapper(p.id);
              done += 1;
            } catch (e) {
              failed.push(`${p.name}: ${localizeError(errorText(e), d().lang()).text} (${errorText(e)})`);
            }
          }
          d().setProgress(null);
          const text = join(fill(t('generateDone'), { count: done }), ...(failed.length ? [`${t('generateFailed')}: ${failed.join('; ')}`] : []));
          if (failed.length) notify.error(text);
          else notify.success(text);
          await refreshProfiles();
        });
        d().setProgress(null);
      },
      async copyTerminalCommand(profile: Profile) {
        const command = terminalCommand(profile.name);
        try {
          await navigator.clipboard.writeText(command);
          notify.success(join(t('copied'), command));
        } catch (e) {
          notify.error(e);
        }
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
