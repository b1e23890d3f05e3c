import { useEffect, useState } from 'preact/hooks';
import { useApp } from './context';
import { PanelDialog } from './dialog-frame';
import * as I from './icons';
import { HISTORY_LABELS, formatHistoryTime } from './logic';
import type { HistoryEntry } from './types';

export function HistoryDialog() {
  const { t, api, actions, lang } = useApp();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const load = async () => {
    try {
      setEntries(await api.listHistory());
    } catch (e) {
      actions.error(e);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const clear = async () => {
    try {
      await api.clearHistory();
      setEntries([]);
      actions.info(t('done'));
    } catch (e) {
      actions.error(e);
    }
  };
  const locale = lang === 'zh' ? 'zh-CN' : lang === 'ja' ? 'ja-JP' : undefined;

  return (
    <PanelDialog
      title={t('historyTitle')}
      testId="history-dialog"
      headerActions={
        <button type="button" class="icon-btn" aria-label={t('refresh')} title={t('refresh')} onClick={() => void load()}>
          <I.Refresh />
        </button>
      }
      footerStart={
        entries &&
        entries.length > 0 && (
          <button type="button" class="btn btn-ghost" onClick={() => void clear()}>
            {t('historyClear')}
          </button>
        )
      }
    >
      {entries === null ? (
        <p class="hint">…</p>
      ) : entries.length === 0 ? (
        <p class="hint">{t('historyEmpty')}</p>
      ) : (
        <ul class="history" aria-label={t('historyTitle')} tabIndex={0}>
          {entries.map((e, i) => {
            const label = HISTORY_LABELS[e.kind];
            return (
              <li key={`${e.at}-${i}`} class={`history-item kind-${e.kind}`}>
                <span class="history-time mono">{formatHistoryTime(e.at, locale)}</span>
                {label && <span class="chip">{t(label)}</span>}
                {e.profileName && <strong class="history-name">{e.profileName}</strong>}
                <span class="history-message">{e.message}</span>
              </li>
            );
          })}
        </ul>
      )}
    </PanelDialog>
  );
}
