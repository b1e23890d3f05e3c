import { useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { useApp } from './context';
import { ExportDialog, ImportDialog } from './data-transfer';
import { StorageDialog } from './storage-view';
import type { ProfileEntry } from './types';

// The header's Storage and Import buttons and the dialogs they open; the edit dialog opens
// Export through `exporting`.
export function DataTools({
  bridge,
  exporting,
  onExportClosed,
}: {
  bridge: Bridge;
  exporting: ProfileEntry | null;
  onExportClosed: () => void;
}) {
  const { t } = useApp();
  const [open, setOpen] = useState<'storage' | 'import' | null>(null);
  return (
    <>
      <div class="data-tools" role="toolbar" aria-label={t('dataStorage')}>
        <button type="button" class="btn btn-ghost" data-testid="open-storage" onClick={() => setOpen('storage')}>
          {t('dataStorage')}
        </button>
        <button type="button" class="btn btn-ghost" data-testid="open-import" onClick={() => setOpen('import')}>
          {t('dataImport')}
        </button>
      </div>
      {open === 'storage' && <StorageDialog bridge={bridge} onClose={() => setOpen(null)} />}
      {open === 'import' && <ImportDialog bridge={bridge} onClose={() => setOpen(null)} />}
      {exporting && <ExportDialog bridge={bridge} profile={exporting} onClose={onExportClosed} />}
    </>
  );
}
