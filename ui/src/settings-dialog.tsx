import { useEffect, useState } from 'preact/hooks';
import { LANGUAGES, lookup, type MessageKey } from './catalogue';
import { useApp } from './context';
import { PanelDialog } from './dialog-frame';
import * as I from './icons';
import { formatBytes, type UpdateState } from './logic';
import type { AppDescriptor, AppMetadata, PurgeAllReport, Theme } from './types';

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
  const { t, api, actions, prefs, busy, update, lang, isMac } = useApp();
  const [meta, setMeta] = useState<AppMetadata | null>(null);
  const [purgingAll, setPurgingAll] = useState(false);
  const wrappers = app.platformSupport.supportsWrappers;

  useEffect(() => {
    api.appMetadata().then(setMeta, actions.error);
  }, []);

  const regenerate = () =>
    actions.runBusy('regenerate-all', async () => {
      const r = await api.regenerateAllWrappers(null);
      let text = `${r.succeeded.length} ✓`;
      if (r.failed.length > 0) text += ` · ${r.failed.length} ✗`;
      actions.success(text);
      await actions.refreshProfiles();
    });

  const purgeAll = async () => {
    setPurgingAll(true);
    try {
      const report = await api.purgeAllCaches();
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
    <PanelDialog title={t('settings')} testId="settings-dialog">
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
    </PanelDialog>
  );
}
