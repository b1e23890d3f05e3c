import { useEffect } from 'preact/hooks';

export interface ShortcutHandlers {
  newProfile(): void;
  settings(): void;
  refresh(): void;
}

export function isMacPlatform(nav: Navigator | undefined): boolean {
  const text = nav ? `${(nav as { platform?: string }).platform ?? ''} ${nav.userAgent ?? ''}` : '';
  return /Mac|iPhone|iPad/.test(text);
}

function isEditable(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  if (tag === 'TEXTAREA') return true;
  if (tag === 'INPUT') {
    const type = (el as HTMLInputElement).type;
    return !['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file'].includes(type);
  }
  return (el as HTMLElement).isContentEditable === true;
}

// The page's shortcuts with the platform's command modifier; typing in a field keeps its keys.
export function useKeyboardShortcuts(isMac: boolean, handlers: ShortcutHandlers) {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(isMac ? e.metaKey : e.ctrlKey) || e.altKey) return;
      if (isEditable(document.activeElement)) return;
      const key = e.key.toLowerCase();
      const run = key === 'n' ? handlers.newProfile : key === ',' ? handlers.settings : key === 'r' ? handlers.refresh : null;
      if (!run) return;
      e.preventDefault();
      run();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [handlers, isMac]);
}
