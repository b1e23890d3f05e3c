import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText } from './bridge';
import { localizeError } from './errors';
import { ToastSlot, type Toast } from './logic';

// How every part of the page tells the user how an operation went.
export interface Notify {
  info(text: string): void;
  success(text: string): void;
  error(value: unknown): void;
  dismiss(): void;
}

// language() is read when an error arrives, so it is told in the language shown then.
export function useNotices(language: () => string = () => 'en'): { toast: Toast | null; notify: Notify } {
  const [toast, setToast] = useState<Toast | null>(null);
  const lang = useRef(language);
  lang.current = language;
  const notify = useMemo<Notify>(() => {
    const slot = new ToastSlot(setToast);
    return {
      info: (text) => slot.show('info', text),
      success: (text) => slot.show('success', text),
      error: (value) => {
        const shown = localizeError(errorText(value), lang.current());
        slot.show('error', shown.text, shown.detail);
      },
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
