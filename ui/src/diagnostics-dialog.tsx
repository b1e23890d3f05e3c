import { useEffect, useState } from 'preact/hooks';
import type { MessageKey } from './catalogue';
import { useApp } from './context';
import { PanelDialog } from './dialog-frame';
import * as I from './icons';
import type { AppKind, Diagnostics } from './types';

const DIAG_KINDS: [AppKind, string][] = [
  ['claude', 'Claude Desktop'],
  ['claude-cli', 'Claude Code (CLI)'],
  ['codex', 'Codex'],
  ['codex-cli', 'Codex CLI'],
];

export function DiagnosticsDialog() {
  const { t, api, actions } = useApp();
  const [report, setReport] = useState<Diagnostics | null>(null);
  const [loading, setLoading] = useState(false);
  const load = async () => {
    setLoading(true);
    try {
      setReport(await api.diagnostics());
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
    <PanelDialog
      title={t('diagnosticsTitle')}
      testId="diagnostics-dialog"
      headerActions={
        <button type="button" class="icon-btn" aria-label={t('refresh')} title={t('refresh')} disabled={loading} onClick={() => void load()}>
          <I.Refresh />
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
          {report.profiles.some((p) => p.alsoUsingFolder.length > 0) && (
            <section class="section" data-testid="diag-folder-users">
              {report.profiles
                .filter((p) => p.alsoUsingFolder.length > 0)
                .map((p) => (
                  <div key={p.id} class="diag-profile" data-profile-id={p.id}>
                    <h3 class="section-title">{p.name}</h3>
                    <h4 class="diag-subtitle">{t('diagAlsoUsingFolder')}</h4>
                    <ul class="diag-list">
                      {p.alsoUsingFolder.map((u) => (
                        <li key={`${u.pid}`} class="diag-item diag-process">
                          <span class="mono">{`PID ${u.pid}`}</span>
                          <span class="mono ellipsis" title={u.command}>
                            {u.command}
                          </span>
                        </li>
                      ))}
                    </ul>
                  </div>
                ))}
            </section>
          )}
          {report.launchLogs.length > 0 && (
            <section class="section" data-testid="diag-launch-logs">
              <h3 class="section-title">{t('diagLastStartErrors')}</h3>
              {report.launchLogs.map((log) => (
                <div key={log.id} class="diag-profile" data-profile-id={log.id}>
                  <h4 class="diag-subtitle">{log.name}</h4>
                  <pre class="mono diag-log">{log.lines.join('\n')}</pre>
                </div>
              ))}
            </section>
          )}
          {report.notes.length > 0 && (
            <section class="section" data-testid="diag-notes">
              <h3 class="section-title">{t('diagNotes')}</h3>
              <ul class="diag-notes">
                {report.notes.map((note, i) => (
                  <li key={i} class="hint">
                    {note}
                  </li>
                ))}
              </ul>
            </section>
          )}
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
    </PanelDialog>
  );
}
