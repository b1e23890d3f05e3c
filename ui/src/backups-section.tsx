import { useEffect, useState } from 'preact/hooks';
import { useApp } from './context';
import type { BackupEntry } from './data-types';
import { formatBytes } from './data-types';
import type { ProfileEntry } from './types';

// The login backups of one profile in its edit dialog: restore and delete, each confirmed in the
// page.
export function BackupsSection({ profile, running, onExport }: { profile: ProfileEntry; running: boolean; onExport: () => void }) {
  const { t, api, actions } = useApp();
  const [backups, setBackups] = useState<BackupEntry[] | null>(null);
  const [pending, setPending] = useState<{ action: 'restore' | 'delete'; name: string } | null>(null);
  const load = async () => {
    try {
      setBackups(await api.listLoginBackups({ id: profile.id }));
    } catch (e) {
      actions.error(e);
    }
  };
  useEffect(() => {
    void load();
  }, [profile.id]);
  const confirm = async () => {
    const what = pending;
    setPending(null);
    if (!what) return;
    try {
      if (what.action === 'restore') {
        await api.restoreLoginBackup(profile.id, what.name);
        actions.success(t('dataRestored'));
      } else {
        await api.deleteLoginBackup({ id: profile.id }, what.name);
        actions.success(t('done'));
      }
    } catch (e) {
      actions.error(e);
    }
    await load();
  };
  return (
    <section class="section" aria-labelledby="backups-heading" data-testid="backups-section">
      <h3 class="section-title" id="backups-heading">
        {t('dataBackups')}
      </h3>
      <button type="button" class="btn btn-soft" onClick={onExport}>
        {t('dataExport')}
      </button>
      {backups !== null && backups.length === 0 && <p class="hint">{t('dataBackupsEmpty')}</p>}
      {backups && backups.length > 0 && (
        <ul class="backup-list">
          {backups.map((b) => (
            <li key={b.name} class="backup-item">
              <span class="mono">{new Date(b.date).toLocaleString()}</span>
              <span class="hint">{formatBytes(b.size)}</span>
              <button
                type="button"
                class="btn btn-soft"
                disabled={running}
                onClick={() => setPending({ action: 'restore', name: b.name })}
              >
                {t('dataRestore')}
              </button>
              <button type="button" class="btn btn-ghost" onClick={() => setPending({ action: 'delete', name: b.name })}>
                {t('delete')}
              </button>
              {pending?.name === b.name && (
                <div class="inline-confirm" role="alert">
                  <span>{pending.action === 'restore' ? t('dataConfirmRestore') : t('dataConfirmDeleteBackup')}</span>
                  <button type="button" class="btn btn-danger" onClick={() => void confirm()}>
                    {t('dataConfirm')}
                  </button>
                  <button type="button" class="btn btn-ghost" onClick={() => setPending(null)}>
                    {t('cancel')}
                  </button>
                </div>
              )}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
