import { useApp } from './context';
import { Dialog } from './dialog-frame';
import * as I from './icons';
import type { OfferedUpdate } from './types';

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
