import { useState } from 'preact/hooks';
import type { Bridge } from './bridge';
import { useApp } from './context';
import { OperationProgress, useOperationProgress } from './data-progress';
import { Dialog } from './dialog-frame';
import type { ProfileEntry } from './types';

// Export: a target path and whether the data goes along; progress with cancel while it runs.
export function ExportDialog({ bridge, profile, onClose }: { bridge: Bridge; profile: ProfileEntry; onClose: () => void }) {
  const { t, api, actions } = useApp();
  const [path, setPath] = useState('');
  const [includeData, setIncludeData] = useState(true);
  const [running, setRunning] = useState(false);
  const progress = useOperationProgress(bridge, 'export', running);
  const start = async () => {
    setRunning(true);
    try {
      const done = await api.exportProfile(profile.id, path.trim(), includeData);
      actions.success(`${t('dataExportDone')} · ${done.path}`);
      for (const w of done.warnings) actions.info(w);
      onClose();
    } catch (e) {
      actions.error(e);
    } finally {
      setRunning(false);
    }
  };
  return (
    <Dialog
      title={`${t('dataExportTitle')} · ${profile.name}`}
      onClose={onClose}
      closeLabel={t('cancel')}
      testId="export-dialog"
      footer={
        <button type="button" class="btn btn-primary" disabled={running || path.trim() === ''} onClick={() => void start()}>
          {t('dataExport')}
        </button>
      }
    >
      <label class="field">
        <span>{t('dataExportPath')}</span>
        <input
          type="text"
          class="input mono"
          value={path}
          placeholder="/home/…/profile.tar.zst"
          onInput={(e) => setPath((e.target as HTMLInputElement).value)}
        />
      </label>
      <label class="check">
        <input type="checkbox" checked={includeData} onChange={(e) => setIncludeData((e.target as HTMLInputElement).checked)} />
        <span>{t('dataExportIncludeData')}</span>
      </label>
      {running && <OperationProgress op="export" progress={progress} />}
    </Dialog>
  );
}

// Import: the archive's path; the new profile appears in the list when it is done.
export function ImportDialog({ bridge, onClose }: { bridge: Bridge; onClose: () => void }) {
  const { t, api, actions } = useApp();
  const [path, setPath] = useState('');
  const [running, setRunning] = useState(false);
  const progress = useOperationProgress(bridge, 'import', running);
  const start = async () => {
    setRunning(true);
    try {
      const done = await api.importProfileArchive(path.trim());
      actions.success(`${t('dataImportDone')} · ${done.profile.name}`);
      await actions.refreshProfiles();
      onClose();
    } catch (e) {
      actions.error(e);
    } finally {
      setRunning(false);
    }
  };
  return (
    <Dialog
      title={t('dataImportTitle')}
      onClose={onClose}
      closeLabel={t('cancel')}
      testId="import-dialog"
      footer={
        <button type="button" class="btn btn-primary" disabled={running || path.trim() === ''} onClick={() => void start()}>
          {t('dataImport')}
        </button>
      }
    >
      <label class="field">
        <span>{t('dataImportPath')}</span>
        <input
          type="text"
          class="input mono"
          value={path}
          placeholder="/home/…/profile.tar.zst"
          onInput={(e) => setPath((e.target as HTMLInputElement).value)}
        />
      </label>
      {running && <OperationProgress op="import" progress={progress} />}
    </Dialog>
  );
}
