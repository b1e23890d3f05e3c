import * as I from './icons';
import type { Toast } from './logic';

export function ToastView({ toast }: { toast: Toast | null }) {
  return (
    <div class="toast-region" role="status" aria-live="polite">
      {toast && (
        <div key={toast.id} class={`toast toast-${toast.tone}`} data-tone={toast.tone}>
          {toast.tone === 'error' ? <I.Close size={16} /> : toast.tone === 'success' ? <I.Check size={16} /> : <I.Info size={16} />}
          <span class="toast-body">
            <span class="toast-text">{toast.text}</span>
            {toast.detail && <span class="toast-detail">{toast.detail}</span>}
          </span>
        </div>
      )}
    </div>
  );
}
