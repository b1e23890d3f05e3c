import { useEffect, useMemo, useState } from 'preact/hooks';
import { errorText } from './bridge';
import { ToastSlot, type Toast } from './logic';

// How every part of the page tells the user how an operation went.
export interface Notify {
  info(text: string): void;
  success(text: string): void;
  error(value: unknown): void;
  dismiss(): void;
}

export function useNotices(): { toast: Toast | null; notify: Notify } {
  const [toast, setToast] = useState<Toast | null>(null);
  const notify = useMemo<Notify>(() => {
    const slot = new ToastSlot(setToast);
    return {
      info: (text) => slot.show('info', text),
      success: (text) => slot.show('success', text),
      error: (value) => slot.show('error', errorText(value)),
      dismiss: () => slot.dismiss(),
    };
  }, []);
  useEffect(() => () => notify.dismiss(), [notify]);
  return { toast, notify };
}

// Marks a key busy while its operation runs; a failure ends as an error notice.
export function useBusy(notify: Notify) {
  const [busy, setBusy] = useState<Set<string>>(() => new Set());
  const runBusy = useMemo(
    () =>
      async function runBusy<T>(key: string, action: () => Promise<T>): Promise<T | undefined> {
        setBusy((s) => new Set(s).add(key));
        try {
          return await action();
        } catch (e) {
          notify.error(e);
          return undefined;
        } finally {
          setBusy((s) => {
            const next = new Set(s);
            next.delete(key);
            return next;
          });
        }
      },
    [notify],
  );
  return { busy, runBusy };
}
