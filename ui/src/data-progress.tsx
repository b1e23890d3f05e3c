import { useEffect, useState } from 'preact/hooks';
import { useApp } from './context';
import type { ArchiveOp, ProgressPayload } from './data-types';
import { formatBytes } from './data-types';
import type { Bridge } from './bridge';

// The latest progress event of one operation while it runs.
export function useOperationProgress(bridge: Bridge | null, op: ArchiveOp, active: boolean): ProgressPayload | null {
  const [progress, setProgress] = useState<ProgressPayload | null>(null);
  useEffect(() => {
    if (!bridge || !active) {
      setProgress(null);
      return;
    }
    return bridge.listen('progress', (payload) => {
      const p = payload as ProgressPayload;
      if (p && p.op === op) setProgress(p);
    });
  }, [bridge, op, active]);
  return progress;
}

// A bar with its figures and a cancel button for a running export, import or storage report.
export function OperationProgress({ op, progress }: { op: ArchiveOp; progress: ProgressPayload | null }) {
  const { t, api, actions } = useApp();
  const total = progress?.bytesTotal ?? 0;
  const done = progress?.bytesDone ?? 0;
  const percent = total > 0 ? Math.min(100, Math.round((done * 100) / total)) : undefined;
  return (
    <div class="data-progress" data-testid={`progress-${op}`}>
      <progress
        aria-label={t('dataProgress')}
        max={100}
        value={percent}
        {...(percent === undefined ? {} : { 'aria-valuenow': percent })}
      />
      <span class="hint mono">
        {progress
          ? `${formatBytes(done)}${total > 0 ? ` / ${formatBytes(total)}` : ''} · ${progress.filesDone}${
              progress.filesTotal > 0 ? ` / ${progress.filesTotal}` : ''
            }`
          : '…'}
      </span>
      <button
        type="button"
        class="btn btn-ghost"
        onClick={() => api.cancelOperation(op).catch((e) => actions.error(e))}
      >
        {t('dataCancel')}
      </button>
    </div>
  );
}
