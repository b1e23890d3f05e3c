// The core's fixed error texts, put in the page's language; the core's own text stays as a
// details line, since it carries the path or the reason the page cannot translate.
import { lookup, type MessageKey } from './catalogue';

const TABLE: [RegExp, MessageKey][] = [
  [/^profile not found$/, 'err.notFound'],
  [/^a profile named '.*' already exists$/s, 'err.duplicate'],
  [/^profile name cannot be empty$/, 'err.emptyName'],
  [/^name too long \(max /, 'err.nameTooLong'],
  [/^could not locate .* on this system\./s, 'err.appMissing'],
  [/^could not find the `.*` command on PATH\./s, 'err.cliMissing'],
  [/^per-profile launcher generation is not yet supported/, 'err.wrappersUnsupported'],
  [/^launch directory is not a folder: /, 'err.notAFolder'],
  [/^folder picker failed: no folder chooser/, 'err.noChooser'],
  [/^refusing to /, 'err.refused'],
  [/^update download failed/, 'err.updateDownload'],
  [/^update signature /, 'err.updateSignature'],
  [/^an update is already being installed$/, 'err.updateBusy'],
  [/^io error: /, 'err.io'],
];

export interface ShownError {
  text: string;
  // The core's text when it differs from what is shown.
  detail: string | null;
}

export function localizeError(core: string, language: string): ShownError {
  for (const [pattern, key] of TABLE) {
    if (pattern.test(core)) {
      const text = lookup(key, language);
      return { text, detail: text === core ? null : core };
    }
  }
  return { text: core, detail: null };
}

export const UPDATES_NOT_OFFERED = 'updates are not offered';
export const isUpdatesNotOffered = (text: string) => text.startsWith(UPDATES_NOT_OFFERED);
// No chooser can be shown: none is installed, or there is no display to show it on (a server).
export const isNoFolderChooser = (text: string) =>
  text.includes('no folder chooser') || text.startsWith('folder picker failed: no graphical display');
