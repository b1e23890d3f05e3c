import { useRef, useState } from 'preact/hooks';
import { useApp } from './context';
import { Dialog } from './dialog-frame';
import type { ConfirmRequest } from './use-profile-actions';

// Asks before an act that cannot be undone; the act is the confirming button's label, and
// Cancel has the focus so a stray Enter does nothing.
export function ConfirmDialog({ request, onAnswer }: { request: ConfirmRequest; onAnswer: (ok: boolean) => void }) {
  const { t } = useApp();
  const cancel = useRef<HTMLButtonElement>(null);
  return (
    <Dialog
      title={request.title}
      onClose={() => onAnswer(false)}
      closeLabel={t('cancel')}
      initialFocus={cancel}
      closeButton={false}
      testId="confirm-dialog"
      footer={
        <>
          <button ref={cancel} type="button" class="btn btn-ghost" onClick={() => onAnswer(false)}>
            {t('cancel')}
          </button>
          <button type="button" class="btn btn-danger" onClick={() => onAnswer(true)}>
            {request.act}
          </button>
        </>
      }
    >
      <p class="confirm-message">{request.message}</p>
    </Dialog>
  );
}

// The folder a command-line profile starts in, typed, for systems without a folder chooser:
// the folder of its last launch first, the home folder otherwise.
export function FolderDialog({
  name,
  initial,
  suggestions,
  onAnswer,
}: {
  name: string;
  initial: string;
  suggestions: string[];
  onAnswer: (folder: string | undefined) => void;
}) {
  const { t } = useApp();
  const [folder, setFolder] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  const ready = folder.trim() !== '';
  return (
    <Dialog
      title={`${t('folderTitle')} · ${name}`}
      onClose={() => onAnswer(undefined)}
      closeLabel={t('cancel')}
      initialFocus={input}
      testId="folder-dialog"
      footer={
        <>
          <button type="button" class="btn btn-ghost" onClick={() => onAnswer(undefined)}>
            {t('cancel')}
          </button>
          <button type="submit" form="folder-form" class="btn btn-primary" disabled={!ready}>
            {t('launch')}
          </button>
        </>
      }
    >
      <form
        id="folder-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (ready) onAnswer(folder.trim());
        }}
      >
        <label class="field">
          <span class="field-label">{t('folderLabel')}</span>
          <input
            ref={input}
            class="input mono"
            value={folder}
            list="folder-suggestions"
            spellcheck={false}
            autocomplete="off"
            onInput={(e) => setFolder(e.currentTarget.value)}
          />
        </label>
        <datalist id="folder-suggestions">
          {suggestions.map((s) => (
            <option key={s} value={s} />
          ))}
        </datalist>
        <p class="hint">{t('folderHelp')}</p>
      </form>
    </Dialog>
  );
}
