import { useEffect, useState } from 'preact/hooks';
import { LANGUAGES, lookup, type MessageKey } from './catalogue';
import { useApp } from './context';
import { PanelDialog } from './dialog-frame';
import * as I from './icons';
import { formatBytes, type UpdateState } from './logic';
import type { AppDescriptor, AppMetadata, PurgeAllReport, ShellState, Theme } from './types';

export function updateStatusText(update: UpdateState, language: string): string {
  if (!update.status) return '';
  const text = lookup(update.status.key, language);
  if (update.status.detail) return `${text} (${update.status.detail})`;
  return update.status.version ? `${text} · v${update.status.version}` : text;
}

// Each profile left alone, with why: the core names the reason; an older one lists only
// running profiles.
function skippedText(report: PurgeAllReport, language: string): string {
  if (report.skipped) {
    if (report.skipped.length === 0) return '';
    const why = (reason: string) =>
      reason === 'running' ? lookup('skip.running', language) : reason === 'outside' ? lookup('skip.outside', language) : reason;
    return `${lookup('purgeCacheSkipped', language)} ${report.skipped.map((s) => `${s.name} (${why(s.reason)})`).join(', ')}`;
  }
  if (report.skippedRunning.length === 0) return '';
  return `${lookup('purgeCacheSkippedRunning', language)} ${report.skippedRunning.join(', ')}`;
}

export function purgeAllToast(report: PurgeAllReport, language: string): { tone: 'info' | 'success'; text: string } {
  const skipped = skippedText(report, language);
  if (report.purged.length === 0 && skipped === '') return { tone: 'info', text: lookup('purgeCacheDoneNone', language) };
  let text = `${lookup('purgeCacheDoneBatch', language).replace('{count}', String(report.purged.length))} ${formatBytes(report.bytesFreed)}`;
  if (skipped) text += ` · ${skipped}`;
  return { tone: 'success', text };
}

// The keys the shell really bound, or why there are none; null when the core does not say.
export function shortcutHelp(shell: ShellState, language: string): { text: string; unavailable: boolean } | null {
  const state = shell.shortcuts;
  if (!state) return null;
  if (state.backend === 'none' || state.bindings.length === 0) {
    const why = state.unavailableReason ? `: ${state.unavailableReason}` : '';
    return { text: `${lookup('shortcutsUnavailable', language)}${why}`, unavailable: true };
  }
  const label = (action: string) =>
    action === 'toggle-app'
      ? lookup('shortcutToggleApp', language)
      : action === 'launch-last'
        ? lookup('shortcutLaunchLast', language)
        : action;
  return { text: state.bindings.map((b) => `${b.keys} · ${label(b.action)}`).join(' \u00a0·\u00a0 '), unavailable: false };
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
  const { t, tf, api, actions, prefs, busy, update, lang, isMac, shell, progress } = useApp();
  const [meta, setMeta] = useState<AppMetadata | null>(null);
  const [purgingAll, setPurgingAll] = useState(false);
  const wrappers = app.platformSupport.supportsWrappers;

  useEffect(() => {
    api.appMetadata().then(setMeta, actions.error);
  }, []);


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
  const help = shortcutHelp(shell, lang);
  const generating = busy.has('regenerate-all');
  const pathRow = (label: MessageKey, path: string) => (
    <div class="kv" key={label}>
      <span class="kv-label">{tf(label)}</span>
      <span class="kv-value mono" title={path}>
        {path}
      </span>
      <button type="button" class="btn btn-small" aria-label={`${t('revealApp')}: ${tf(label)}`} onClick={() => void actions.revealPath(path)}>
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
            <span class={`check-help${help?.unavailable ? ' note' : ''}`}>
              {help ? help.text : `${key}P · ${t('shortcutToggleApp')} \u00a0·\u00a0 ${key}L · ${t('shortcutLaunchLast')}`}
            </span>
          </span>
        </label>
      </section>
      {wrappers && (
        <section class="section">
          <h3 class="section-title">{tf('launchersTitle')}</h3>
          <p class="hint">{tf('launchersDescription')}</p>
          <button type="button" class="btn btn-soft" disabled={generating} onClick={() => void actions.generateAll()}>
            {generating ? <I.Spinner /> : <I.Package size={16} />}
            {generating ? t('generatingWrapper') : t('generateAllWrappers')}
          </button>
          {generating && progress && (
            <p class="hint" role="status">
              {progress}
            </p>
          )}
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
        {status && (
          <p class={`hint${update.phase === 'unavailable' ? ' note' : ''}`} role="status">
            {status}
          </p>
        )}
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
