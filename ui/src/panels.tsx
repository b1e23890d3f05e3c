import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from './app';
import { LANGUAGES, lookup, type MessageKey } from './catalogue';
import { Dialog } from './dialog';
import * as I from './icons';
import { HISTORY_LABELS, formatBytes, formatHistoryTime, type UpdateState } from './logic';
import type { AppDescriptor, AppKind, AppMetadata, Diagnostics, HistoryEntry, OfferedUpdate, PurgeAllReport, Theme } from './types';

export function updateStatusText(update: UpdateState, language: string): string {
  if (!update.status) return '';
  const text = lookup(update.status.key, language);
  return update.status.version ? `${text} · v${update.status.version}` : text;
}

export function purgeAllToast(report: PurgeAllReport, language: string): { tone: 'info' | 'success'; text: string } {
  if (report.purged.length === 0 && report.skippedRunning.length === 0)
    return { tone: 'info', text: lookup('purgeCacheDoneNone', language) };
  let text = `${lookup('purgeCacheDoneBatch', language).replace('{count}', String(report.purged.length))} ${formatBytes(report.bytesFreed)}`;
  if (report.skippedRunning.length > 0)
    text += ` · ${lookup('purgeCacheSkippedRunning', language)} ${report.skippedRunning.join(', ')}`;
  return { tone: 'success', text };
}

function Segmented<T extends string>({ label, options, value, onChange }: { label: string; options: { value: T; text: string }[]; value: T; onChange: (v: T) => void }) {
  return (
    <div class="segmented" role="group" aria-label={label}>
      {options.map((o) => (
        <button key={o.value} type="button" class={`seg${o.value === value ? ' active' : ''}`} aria-pressed={o.value === value} onClick={() => onChange(o.value)}>
          {o.text}
        </button>
      ))}
    </div>
  );
}

export function SettingsDialog({ app }: { app: AppDescriptor }) {
  const { t, bridge, actions, prefs, busy, update, lang, isMac } = useApp();
  const [meta, setMeta] = useState<AppMetadata | null>(null);
  const [purgingAll, setPurgingAll] = useState(false);
  const wrappers = app.platformSupport.supportsWrappers;
  const close = () => actions.openPanel(null);

  useEffect(() => {
    bridge.invoke<AppMetadata>('app_metadata').then(setMeta, actions.error);
  }, []);

  const regenerate = () =>
    actions.runBusy('regenerate-all', async () => {
      const r = await bridge.invoke<{ succeeded: string[]; failed: string[] }>('regenerate_all_wrappers', { kind: null });
      let text = `${r.succeeded.length} ✓`;
      if (r.failed.length > 0) text += ` · ${r.failed.length} ✗`;
      actions.success(text);
      await actions.refreshProfiles();
    });

  const purgeAll = async () => {
    setPurgingAll(true);
    try {
      const report = await bridge.invoke<PurgeAllReport>('purge_all_caches');
      const { tone, text } = purgeAllToast(report, lang);
      if (tone === 'info') actions.info(text);
      else actions.success(text);
    } catch (e) {
      actions.error(e);
    } finally {
      setPurgingAll(false);
    }
  };

  const key = isMac ? '⌘⇧' : 'Ctrl+Shift+';
  const status = updateStatusText(update, lang);
  const pathRow = (label: MessageKey, path: string) => (
    <div class="kv" key={label}>
      <span class="kv-label">{t(label)}</span>
      <span class="kv-value mono" title={path}>
        {path}
      </span>
      <button type="button" class="btn btn-small" aria-label={`${t('revealApp')}: ${t(label)}`} onClick={() => void actions.revealPath(path)}>
        {t('revealApp')}
      </button>
    </div>
  );

  return (
    <Dialog
      title={t('settings')}
      onClose={close}
      closeLabel={t('cancel')}
      wide
      testId="settings-dialog"
      footer={
        <button type="button" class="btn btn-primary" onClick={close}>
          {t('done')}
        </button>
      }
    >
      <section class="section first">
        <h3 class="section-title">{t('languageTitle')}</h3>
        <p class="hint">{t('languageDescription')}</p>
        <Segmented
          label={t('languageTitle')}
          options={LANGUAGES.map((l) => ({ value: l.code, text: l.name }))}
          value={prefs.language}
          onChange={(v) => void actions.setPreference('language', v)}
        />
      </section>
      <section class="section">
        <h3 class="section-title">{t('themeTitle')}</h3>
        <p class="hint">{t('themeDescription')}</p>
        <Segmented<Theme>
          label={t('themeTitle')}
          options={[
            { value: 'system', text: t('theme.system') },
            { value: 'light', text: t('theme.light') },
            { value: 'dark', text: t('theme.dark') },
          ]}
          value={prefs.theme}
          onChange={(v) => void actions.setPreference('theme', v)}
        />
      </section>
      <section class="section">
        <h3 class="section-title">{t('shortcutsTitle')}</h3>
        <p class="hint">{t('shortcutsDescription')}</p>
        <label class="check-row">
          <input type="checkbox" checked={prefs.globalShortcutsEnabled} onChange={(e) => { const want = e.currentTarget.checked; e.currentTarget.checked = prefs.globalShortcutsEnabled; void actions.setPreference('globalShortcutsEnabled', want); }} />
          <span>
            <span class="check-title">{t('enableGlobalShortcuts')}</span>
            <span class="check-help">{`${key}P · ${t('shortcutToggleApp')} \u00a0·\u00a0 ${key}L · ${t('shortcutLaunchLast')}`}</span>
          </span>
        </label>
      </section>
      {wrappers && (
        <section class="section">
          <h3 class="section-title">{t('launchersTitle')}</h3>
          <p class="hint">{t('launchersDescription')}</p>
          <button type="button" class="btn btn-soft" disabled={busy.has('regenerate-all')} onClick={() => void regenerate()}>
            <I.Package size={16} />
            {busy.has('regenerate-all') ? t('toast.wrapperGenerated') : t('generateAllWrappers')}
          </button>
        </section>
      )}
      <section class="section">
        <h3 class="section-title">{t('storageTitle')}</h3>
        <p class="hint">{t('purgeCacheDescription')}</p>
        <button type="button" class="btn btn-soft" disabled={purgingAll} onClick={() => void purgeAll()}>
          {purgingAll ? <I.Spinner /> : <I.Trash size={16} />}
          {purgingAll ? t('purgeCacheBusy') : t('purgeAllCaches')}
        </button>
        <label class="check-row">
          <input type="checkbox" checked={prefs.autoPurgeCacheOnStop} onChange={(e) => { const want = e.currentTarget.checked; e.currentTarget.checked = prefs.autoPurgeCacheOnStop; void actions.setPreference('autoPurgeCacheOnStop', want); }} />
          <span>
            <span class="check-title">{t('autoPurgeOnStopTitle')}</span>
            <span class="check-help">{t('autoPurgeOnStopHelp')}</span>
          </span>
        </label>
      </section>
      <section class="section">
        <h3 class="section-title">{t('updateCheck')}</h3>
        <button type="button" class="btn btn-soft" disabled={update.phase === 'checking' || update.phase === 'downloading'} onClick={() => void actions.checkFromSettings()}>
          <I.Refresh size={16} />
          {t('updateCheck')}
        </button>
        {status && <p class="hint" role="status">{status}</p>}
      </section>
      {meta && (
        <section class="section">
          <h3 class="section-title">{`${t('skillsTitle')} · v${meta.version} · ${meta.platform}`}</h3>
          <div class="kv-list">
            {pathRow('profiles', meta.profilesConfig)}
            {pathRow('profilesRoot', meta.profilesRoot)}
            {wrappers && pathRow('wrappersRoot', meta.wrappersRoot)}
            {pathRow('data', meta.backupsRoot)}
            <div class="kv">
              <span class="kv-label">{t('status')}</span>
              <span class="kv-value mono">{`${meta.profileCount} · ${meta.runningCount} ${t('running')}`}</span>
            </div>
          </div>
        </section>
      )}
    </Dialog>
  );
}

const DIAG_KINDS: [AppKind, string][] = [
  ['claude', 'Claude Desktop'],
  ['claude-cli', 'Claude Code (CLI)'],
  ['codex', 'Codex'],
  ['codex-cli', 'Codex CLI'],
];

export function DiagnosticsDialog() {
  const { t, bridge, actions } = useApp();
  const [report, setReport] = useState<Diagnostics | null>(null);
  const [loading, setLoading] = useState(false);
  const close = () => actions.openPanel(null);
  const load = async () => {
    setLoading(true);
    try {
      setReport(await bridge.invoke<Diagnostics>('diagnostics'));
    } catch (e) {
      actions.error(e);
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  return (
    <Dialog
      title={t('diagnosticsTitle')}
      onClose={close}
      closeLabel={t('cancel')}
      wide
      testId="diagnostics-dialog"
      headerActions={
        <button type="button" class="icon-btn" aria-label={t('refresh')} title={t('refresh')} disabled={loading} onClick={() => void load()}>
          <I.Refresh />
        </button>
      }
      footer={
        <button type="button" class="btn btn-primary" onClick={close}>
          {t('done')}
        </button>
      }
    >
      {!report ? (
        <p class="hint">…</p>
      ) : (
        <>
          <section class="section first">
            <h3 class="section-title">{t('officialApp')}</h3>
            <ul class="diag-list">
              {DIAG_KINDS.map(([kind, label]) => {
                const found = report.installedApps.find((a) => a.kind === kind);
                return (
                  <li key={kind} class="diag-item">
                    <span class="diag-label">
                      <I.Activity size={16} />
                      {label}
                    </span>
                    {found ? <span class="badge badge-ok">{found.version ?? '?'}</span> : <span class="badge badge-error">{t('missing')}</span>}
                    {found && (
                      <span class="mono ellipsis diag-path" title={found.appPath}>
                        {found.appPath}
                      </span>
                    )}
                  </li>
                );
              })}
            </ul>
          </section>
          <section class="section">
            <h3 class="section-title">{t('running')}</h3>
            {report.runningInstances.length === 0 ? (
              <p class="hint">{t('noRunningProfiles')}</p>
            ) : (
              <ul class="diag-list">
                {report.runningInstances.map((r) => (
                  <li key={`${r.pid}`} class="diag-item">
                    <span class="mono">{`PID ${r.pid}`}</span>
                    <span class="mono ellipsis" title={r.dataDir}>
                      {r.dataDir}
                    </span>
                  </li>
                ))}
              </ul>
            )}
          </section>
          <section class="section">
            <h3 class="section-title">{t('skillsTitle')}</h3>
            <div class="kv-list compact">
              {(
                [
                  ['profilesRoot', report.metadata.profilesRoot],
                  ['profiles', report.metadata.profilesConfig],
                  ['wrappersRoot', report.metadata.wrappersRoot],
                  ['data', report.metadata.backupsRoot],
                ] as [MessageKey, string][]
              ).map(([label, path]) => (
                <div class="kv" key={label}>
                  <span class="kv-label">{t(label)}</span>
                  <span class="kv-value mono" title={path}>
                    {path}
                  </span>
                </div>
              ))}
            </div>
          </section>
        </>
      )}
    </Dialog>
  );
}

export function HistoryDialog() {
  const { t, bridge, actions, lang } = useApp();
  const [entries, setEntries] = useState<HistoryEntry[] | null>(null);
  const close = () => actions.openPanel(null);
  const load = async () => {
    try {
      setEntries(await bridge.invoke<HistoryEntry[]>('list_history'));
    } catch (e) {
      actions.error(e);
    }
  };
  useEffect(() => {
    void load();
  }, []);
  const clear = async () => {
    try {
      await bridge.invoke('clear_history');
      setEntries([]);
      actions.info(t('done'));
    } catch (e) {
      actions.error(e);
    }
  };
  const locale = lang === 'zh' ? 'zh-CN' : lang === 'ja' ? 'ja-JP' : undefined;

  return (
    <Dialog
      title={t('historyTitle')}
      onClose={close}
      closeLabel={t('cancel')}
      wide
      testId="history-dialog"
      headerActions={
        <button type="button" class="icon-btn" aria-label={t('refresh')} title={t('refresh')} onClick={() => void load()}>
          <I.Refresh />
        </button>
      }
      footer={
        <>
          {entries && entries.length > 0 && (
            <button type="button" class="btn btn-ghost" onClick={() => void clear()}>
              {t('historyClear')}
            </button>
          )}
          <button type="button" class="btn btn-primary" onClick={close}>
            {t('done')}
          </button>
        </>
      }
    >
      {entries === null ? (
        <p class="hint">…</p>
      ) : entries.length === 0 ? (
        <p class="hint">{t('historyEmpty')}</p>
      ) : (
        <ul class="history" aria-label={t('historyTitle')}>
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
    </Dialog>
  );
}

const TOUR: [MessageKey, MessageKey][] = [
  ['tour.step1Title', 'tour.step1Body'],
  ['tour.step2Title', 'tour.step2Body'],
  ['tour.step3Title', 'tour.step3Body'],
];

export function TourDialog() {
  const { t, actions } = useApp();
  const [step, setStep] = useState(0);
  const next = useRef<HTMLButtonElement>(null);
  const last = step === TOUR.length - 1;
  return (
    <Dialog
      title={t('tour.title')}
      onClose={actions.finishTour}
      variant="tour"
      closeButton={false}
      initialFocus={next}
      testId="tour-dialog"
      headerActions={
        <button type="button" class="btn btn-small btn-ghost" onClick={actions.finishTour}>
          {t('tour.skip')}
        </button>
      }
      footer={
        <>
          {step > 0 && (
            <button type="button" class="btn btn-ghost" onClick={() => setStep(step - 1)}>
              {t('back')}
            </button>
          )}
          <button ref={next} type="button" class="btn btn-primary" onClick={() => (last ? actions.finishTour() : setStep(step + 1))}>
            {last ? t('tour.done') : t('tour.next')}
          </button>
        </>
      }
    >
      <div class="dots" aria-label={`${step + 1} / ${TOUR.length}`} role="img">
        {TOUR.map((_, i) => (
          <span key={i} class={`dot${i === step ? ' current' : ''}`} />
        ))}
      </div>
      <h3 class="tour-title">{t(TOUR[step][0])}</h3>
      <p class="tour-body">{t(TOUR[step][1])}</p>
    </Dialog>
  );
}

export function UpdateDialog({ offered }: { offered: OfferedUpdate }) {
  const { t, actions, update } = useApp();
  const downloading = update.phase === 'downloading';
  return (
    <Dialog
      title={`${t('updateAvailable')} · v${offered.version}`}
      onClose={actions.closeUpdate}
      closeButton={false}
      testId="update-dialog"
      headerActions={
        <button type="button" class="icon-btn" aria-label={t('later')} title={t('later')} disabled={downloading} onClick={actions.closeUpdate}>
          <I.Close />
        </button>
      }
      footer={
        <>
          <button type="button" class="btn btn-ghost" disabled={downloading} onClick={actions.closeUpdate}>
            {t('later')}
          </button>
          <button type="button" class="btn btn-primary" disabled={downloading} onClick={() => void actions.installUpdate()}>
            {downloading ? <I.Spinner /> : <I.Download size={16} />}
            {downloading ? t('updateChecking') : t('updateDownload')}
          </button>
        </>
      }
    >
      {offered.body && (
        <pre class="notes" aria-label="release notes" tabIndex={0}>
          {offered.body}
        </pre>
      )}
    </Dialog>
  );
}
