import { useEffect, useMemo, useReducer, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import type { MessageKey } from './catalogue';
import type { CheckOutcome } from './context';
import { UPDATE_IDLE, updateReducer, type UpdateAction, type UpdateState } from './logic';
import type { Notify } from './use-notices';
import { errorText } from './bridge';
import { isUpdatesNotOffered } from './errors';

export const SILENT_UPDATE_DELAY_MS = 3000;

// The update check, silent a little after start and loud when asked for, and the download
// and restart of an offered update.
export function useUpdates(api: Api, notify: Notify, t: (key: MessageKey) => string) {
  const [update, dispatch] = useReducer<UpdateState, UpdateAction>(updateReducer, UPDATE_IDLE);
  const [dialogOpen, setDialogOpen] = useState(false);
  const live = useRef(update);
  live.current = update;

  const ops = useMemo(() => {
    const checkForUpdates = async (manual: boolean): Promise<CheckOutcome> => {
      dispatch({ type: 'check', manual });
      try {
        const offered = await api.checkUpdate();
        if (!offered) {
          dispatch({ type: 'none' });
          return 'none';
        }
        dispatch({ type: 'offered', update: offered });
        return 'offered';
      } catch (e) {
        // A copy that is not offered updates says why; that is no failure to shout about.
        const text = errorText(e);
        if (isUpdatesNotOffered(text)) {
          dispatch({ type: 'unavailable', reason: text });
          return 'unavailable';
        }
        dispatch({ type: 'failed' });
        if (manual) notify.error(e);
        return 'failed';
      }
    };
    return {
      checkForUpdates,
      async checkFromSettings() {
        const outcome = await checkForUpdates(true);
        if (outcome === 'offered') setDialogOpen(true);
        else if (outcome === 'none') notify.info(t('updateUpToDate'));
        else if (outcome === 'failed') notify.error(t('updateError'));
      },
      async installUpdate() {
        if (!live.current.offered || live.current.phase === 'downloading') return;
        dispatch({ type: 'download' });
        try {
          await api.downloadAndInstallUpdate();
          dispatch({ type: 'installed' });
          await api.restartForUpdate();
        } catch (e) {
          dispatch({ type: 'failed' });
          notify.error(e);
        }
      },
      closeUpdate() {
        if (live.current.phase === 'downloading') return;
        setDialogOpen(false);
        dispatch({ type: 'reset' });
      },
    };
  }, [api, notify, t]);

  useEffect(() => {
    const silent = setTimeout(() => void ops.checkForUpdates(false), SILENT_UPDATE_DELAY_MS);
    return () => clearTimeout(silent);
  }, [ops]);

  return { update, dialogOpen, ops };
}
