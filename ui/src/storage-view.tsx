import { useEffect, useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { useApp } from './context';
import { OperationProgress, useOperationProgress } from './data-progress';
import type { BackupEntry, StorageReport } from './data-types';
import { formatBytes } from './data-types';
import { Dialog } from './dialog-frame';

// One bar: the whole length against the largest item, the purgeable part shaded.
function Bar({ size, purgeable, largest }: { size: number; purgeable: number; largest: number }) {
  const width = largest > 0 ? Math.max(1, Math.round((size * 100) / largest)) : 0;
  const shaded = size > 0 ? Math.round((purgeable * 100) / size) : 0;
  return (
    <div class="storage-bar" aria-hidden="true">
      <div class="storage-bar-fill" style={{ width: `${width}%` }}>
        {shaded > 0 && <div class="storage-bar-purgeable" style={{ width: `${shaded}%` }} />}
      </div>
    </div>
  );
}

type Pending = { kind: 'purge'; id: string } | { kind: 'delete'; backup: BackupEntry } | null;

// Every profile and every login backup by size, with purge and delete confirmed in the page.
export function StorageDialog({ bridge, onClose }: { bridge: Bridge; onClose: () => void }) {
  const { t, api, actions } = useApp();
  const [report, setReport] = useState<StorageReport | null>(null);
  const [loading, setLoading] = useState(false);
  const [pending, setPending] = useState<Pending>(null);
  const progress = useOperationProgress(bridge, 'storage', loading);

  const load = async () => {
    setLoading(true);
    try {
      setReport(await api.storageReport());
    } catch (e) {
      actions.error(e);
    } finally {
      setLoading(false);
    }
  };
  useEffect(() => {
    void load();
  }, []);

  const confirm = async () => {
    const what = pending;
    setPending(null);
    if (!what) return;
    try {
      if (what.kind === 'purge') await api.purgeProfileCache(what.id);
      else
        await api.deleteLoginBackup(
          what.backup.orphan ? { kind: what.backup.kind } : { id: what.backup.profileId },
          what.backup.name,
        );
      actions.success(t('done'));
    } catch (e) {
      actions.error(e);
    }
    await load();
  };

  const profiles = report ? [...report.profiles].sort((a, b) => b.total - a.total) : [];
  const backups = report?.backups ?? [];
  const largest = Math.max(0, ...profiles.map((p) => p.total), ...backups.map((b) => b.size));
  const confirmRow = (text: string) => (
    <div class="inline-confirm" role="alert">
      <span>{text}</span>
      <button type="button" class="btn btn-danger" onClick={() => void confirm()}>
        {t('dataConfirm')}
      </button>
      <button type="button" class="btn btn-ghost" onClick={() => setPending(null)}>
        {t('cancel')}
      </button>
    </div>
  );

  return (
    <Dialog
      title={t('dataStorageTitle')}
      onClose={onClose}
      closeLabel={t('cancel')}
      wide
      testId="storage-dialog"
      footer={
        <button type="button" class="btn btn-primary" onClick={onClose}>
          {t('done')}
        </button>
      }
    >
      {loading && <OperationProgress op="storage" progress={progress} />}
      {report && (
        <>
          <p class="storage-summary">
            {t('dataStorageTotal')}: <strong>{formatBytes(report.total)}</strong> · {t('dataStoragePurgeable')}:{' '}
            {formatBytes(report.purgeableTotal)} · {t('dataStorageBackups')}: {formatBytes(report.backupsTotal)}
          </p>
          {profiles.length === 0 && backups.length === 0 && <p class="hint">{t('dataStorageEmpty')}</p>}
          <ul class="storage-list" aria-label={t('dataStorageTitle')}>
            {profiles.map((p) => (
              <li key={p.id} class="storage-item" data-testid="storage-profile">
                <div class="storage-label">
                  <strong>{p.name}</strong>
                  <span class="hint mono">
                    {formatBytes(p.total)} · {t('dataStoragePurgeable')} {formatBytes(p.purgeable)}
                  </span>
                  <button
                    type="button"
                    class="btn btn-soft"
                    disabled={p.running || p.purgeable === 0}
                    onClick={() => setPending({ kind: 'purge', id: p.id })}
                  >
                    {t('purgeCache')}
                  </button>
                </div>
                <Bar size={p.total} purgeable={p.purgeable} largest={largest} />
                {pending?.kind === 'purge' && pending.id === p.id && confirmRow(t('dataConfirmPurge'))}
              </li>
            ))}
          </ul>
          {backups.length > 0 && (
            <>
              <h3 class="section-title">{t('dataStorageBackups')}</h3>
              <ul class="storage-list" aria-label={t('dataStorageBackups')}>
                {backups.map((b) => (
                  <li key={b.path} class="storage-item storage-backup" data-testid="storage-backup">
                    <div class="storage-label">
                      <strong>{b.profileName ?? b.profileId}</strong>
                      {b.orphan && <span class="chip">{t('dataOrphan')}</span>}
                      <span class="hint mono">
                        {new Date(b.date).toLocaleString()} · {formatBytes(b.size)}
                      </span>
                      <button type="button" class="btn btn-soft" onClick={() => setPending({ kind: 'delete', backup: b })}>
                        {t('delete')}
                      </button>
                    </div>
                    <Bar size={b.size} purgeable={0} largest={largest} />
                    {pending?.kind === 'delete' &&
                      pending.backup.path === b.path &&
                      confirmRow(t('dataConfirmDeleteBackup'))}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </Dialog>
  );
}
