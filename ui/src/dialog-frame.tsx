import type { ComponentChildren } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { useApp } from './context';
import { Close } from './icons';

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

let titleSeq = 0;

interface DialogProps {
  title: ComponentChildren;
  onClose: () => void;
  closeLabel?: string;
  headerActions?: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
  variant?: 'tour';
  // When false the close button is left out (the header carries its own buttons).
  closeButton?: boolean;
  // The element to focus on open; otherwise the first focusable one in the card.
  initialFocus?: { current: HTMLElement | null };
  children?: ComponentChildren;
  testId?: string;
}

// The frame every dialog uses: scrim, card, header, footer; Escape and a click on the scrim
// close it; focus stays inside while it is open and goes back where it was when it closes.
export function Dialog(props: DialogProps) {
  const card = useRef<HTMLDivElement>(null);
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  const titleId = useRef(`dialog-title-${++titleSeq}`).current;

  // Before the browser paints, so keys typed right after the dialog was asked for land in it.
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const target =
      props.initialFocus?.current ?? card.current?.querySelector<HTMLElement>(FOCUSABLE) ?? card.current;
    target?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose.current();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      if (before && before.isConnected && typeof before.focus === 'function') before.focus();
    };
  }, []);

  const trap = (e: KeyboardEvent) => {
    if (e.key !== 'Tab' || !card.current) return;
    const items = [...card.current.querySelectorAll<HTMLElement>(FOCUSABLE)];
    if (items.length === 0) {
      e.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (e.shiftKey && (document.activeElement === first || !card.current.contains(document.activeElement))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && document.activeElement === last) {
      e.preventDefault();
      first.focus();
    }
  };

  const cls = ['card', props.wide ? 'card-wide' : '', props.variant === 'tour' ? 'card-tour' : ''].join(' ');
  return (
    <div
      class="scrim"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose.current();
      }}
    >
      <div
        class={cls}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        ref={card}
        tabIndex={-1}
        onKeyDown={trap}
        data-testid={props.testId}
      >
        <div class="card-head">
          <h2 id={titleId} class="card-title">
            {props.title}
          </h2>
          <div class="card-head-actions">
            {props.headerActions}
            {props.closeButton !== false && (
              <button type="button" class="icon-btn" aria-label={props.closeLabel} title={props.closeLabel} onClick={() => onClose.current()}>
                <Close />
              </button>
            )}
          </div>
        </div>
        <div class="card-body">{props.children}</div>
        {props.footer && <div class="card-foot">{props.footer}</div>}
      </div>
    </div>
  );
}

interface PanelDialogProps {
  title: string;
  testId: string;
  headerActions?: ComponentChildren;
  // Buttons of the footer before Done.
  footerStart?: ComponentChildren;
  children?: ComponentChildren;
}

// The wide panels opened from the header: closing one, by Done or otherwise, clears the open panel.
export function PanelDialog(props: PanelDialogProps) {
  const { t, actions } = useApp();
  const close = () => actions.openPanel(null);
  return (
    <Dialog
      title={props.title}
      onClose={close}
      closeLabel={t('cancel')}
      wide
      testId={props.testId}
      headerActions={props.headerActions}
      footer={
        <>
          {props.footerStart}
          <button type="button" class="btn btn-primary" onClick={close}>
            {t('done')}
          </button>
        </>
      }
    >
      {props.children}
    </Dialog>
  );
}
