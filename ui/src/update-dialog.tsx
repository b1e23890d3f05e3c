import { useApp } from './context';
import { Dialog } from './dialog-frame';
import * as I from './icons';
import { parseNotes, type Inline } from './logic';
import type { OfferedUpdate } from './types';

function Parts({ parts }: { parts: Inline[] }) {
  return (
    <>
      {parts.map((part, i) =>
        'href' in part ? (
          <a key={i} href={part.href} target="_blank" rel="noreferrer noopener">
            {part.text}
          </a>
        ) : (
          part.text
        ),
      )}
    </>
  );
}

// Release notes as text: paragraphs, lists and http(s) links, never the body as markup.
export function ReleaseNotes({ body }: { body: string }) {
  return (
    <div class="notes" aria-label="release notes" tabIndex={0} role="region">
      {parseNotes(body).map((block, i) =>
        block.kind === 'p' ? (
          <p key={i}>
            <Parts parts={block.parts} />
          </p>
        ) : block.kind === 'ul' ? (
          <ul key={i}>
            {block.items.map((item, j) => (
              <li key={j}>
                <Parts parts={item} />
              </li>
            ))}
          </ul>
        ) : (
          <ol key={i}>
            {block.items.map((item, j) => (
              <li key={j}>
                <Parts parts={item} />
              </li>
            ))}
          </ol>
        ),
      )}
    </div>
  );
}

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
            {downloading ? t('updateDownloading') : t('updateDownload')}
          </button>
        </>
      }
    >
      <p class="hint">{`${t('updateCurrent')}: v${offered.currentVersion} → v${offered.version}`}</p>
      {offered.body && <ReleaseNotes body={offered.body} />}
    </Dialog>
  );
}
