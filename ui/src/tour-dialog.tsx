import { useRef, useState } from 'preact/hooks';
import type { MessageKey } from './catalogue';
import { useApp } from './context';
import { Dialog } from './dialog-frame';

const TOUR: [MessageKey, MessageKey][] = [
  ['tour.step1Title', 'tour.step1Body'],
  ['tour.step2Title', 'tour.step2Body'],
  ['tour.step3Title', 'tour.step3Body'],
];

export function TourDialog() {
  const { t, tf, actions } = useApp();
  const [step, setStep] = useState(0);
  const next = useRef<HTMLButtonElement>(null);
  const last = step === TOUR.length - 1;
  return (
    <Dialog
      title={t('tour.title')}
      onClose={actions.finishTour}
      variant="tour"
      closeButton={false}
      initialFocus={next}
      testId="tour-dialog"
      headerActions={
        <button type="button" class="btn btn-small btn-ghost" onClick={actions.finishTour}>
          {t('tour.skip')}
        </button>
      }
      footer={
        <>
          {step > 0 && (
            <button type="button" class="btn btn-ghost" onClick={() => setStep(step - 1)}>
              {t('back')}
            </button>
          )}
          <button ref={next} type="button" class="btn btn-primary" onClick={() => (last ? actions.finishTour() : setStep(step + 1))}>
            {last ? t('tour.done') : t('tour.next')}
          </button>
        </>
      }
    >
      <div class="dots" aria-label={`${step + 1} / ${TOUR.length}`} role="img">
        {TOUR.map((_, i) => (
          <span key={i} class={`dot${i === step ? ' current' : ''}`} />
        ))}
      </div>
      <h3 class="tour-title">{tf(TOUR[step][0])}</h3>
      <p class="tour-body">{tf(TOUR[step][1])}</p>
    </Dialog>
  );
}
