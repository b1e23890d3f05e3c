// The page's rules that do not depend on how they are drawn.

import type { MessageKey } from './catalogue';
import type { AppDescriptor, AppKind, OfferedUpdate, Preferences, Profile, ProfileEntry, ShellState } from './types';

export const SEP = ' · ';
export const join = (...parts: (string | number)[]) => parts.join(SEP);

// Chinese, Japanese and English browsers get their language, any other English.
export function browserLanguage(tag: string | null | undefined): Preferences['language'] {
  if (!tag) return 'en';
  const lower = tag.toLowerCase();
  if (lower.startsWith('zh')) return 'zh';
  if (lower.startsWith('ja')) return 'ja';
  return 'en';
}

export function defaultPreferences(tag: string | null | undefined): Preferences {
  return {
    theme: 'system',
    autoGenerateWrappers: true,
    language: browserLanguage(tag),
    firstRunCompleted: false,
    globalShortcutsEnabled: true,
    lastLaunchedProfileId: null,
    autoPurgeCacheOnStop: false,
  };
}

export const familyOf = (kind: AppKind): 'claude' | 'codex' =>
  kind === 'claude' || kind === 'claude-cli' ? 'claude' : 'codex';
export const isCliKind = (kind: AppKind) => kind === 'claude-cli' || kind === 'codex-cli';

const MAC_SUPPORT = {
  platform: 'macos',
  supportsWrappers: true,
  wrapperLabel: '.app wrapper',
  supportsBundleDiscovery: true,
  launchIsolationStrategy: 'official app binary + --user-data-dir',
};
const ROOT = '~/Library/Application Support/Lumenary';

function fallbackApp(
  kind: AppKind,
  displayName: string,
  officialName: string,
  installCommand: string | null,
  defaultDataDir: string,
  downloadUrl: string,
): AppDescriptor {
  return {
    kind,
    flavor: isCliKind(kind) ? 'cli' : 'desktop',
    displayName,
    officialName,
    downloadUrl,
    installCommand,
    defaultDataDir,
    profileRoot: `${ROOT}/Profiles/${kind}`,
    wrapperRoot: '~/Applications/Lumenary',
    platformSupport: { ...MAC_SUPPORT },
  };
}

// Shown until the core answers, and kept if it never does.
export const FALLBACK_SHELL_STATE: ShellState = {
  platform: 'macos',
  appSupportRoot: ROOT,
  configPath: `${ROOT}/profiles.json`,
  apps: [
    fallbackApp('claude', 'Claude Desktop', 'Claude Desktop Official', null, '~/Library/Application Support/Claude', 'https://claude.ai/download'),
    fallbackApp('claude-cli', 'Claude Code (CLI)', 'Claude Code CLI', 'npm install -g @anthropic-ai/claude-code', '~/.claude', 'https://docs.anthropic.com/en/docs/claude-code/setup'),
    fallbackApp('codex', 'Codex', 'Codex Official', null, '~/Library/Application Support/Codex', 'https://openai.com/codex/'),
    fallbackApp('codex-cli', 'Codex CLI', 'Codex CLI', 'npm install -g @openai/codex', '~/.codex', 'https://github.com/openai/codex'),
  ],
};

// A quiet poll keeps the very same list (and so redraws nothing) unless a listed entry's
// running state or last launch changed; a change in count takes the new list whole. A profile
// replaced by another stays as it was until an explicit refresh.
export function mergePolled(current: ProfileEntry[], next: ProfileEntry[]): ProfileEntry[] {
  if (current.length !== next.length) return next;
  const byId = new Map(next.map((p) => [p.id, p]));
  let changed = false;
  const merged = current.map((old) => {
    const fresh = byId.get(old.id);
    if (fresh && (fresh.isRunning !== old.isRunning || fresh.lastLaunchedAt !== old.lastLaunchedAt)) {
      changed = true;
      return fresh;
    }
    return old;
  });
  return changed ? merged : current;
}

export function visibleProfiles(profiles: ProfileEntry[], kind: AppKind, pendingOrder: string[] | null): ProfileEntry[] {
  const ofKind = profiles.filter((p) => p.appKind === kind);
  if (!pendingOrder) return ofKind;
  const byId = new Map(ofKind.map((p) => [p.id, p]));
  const first = pendingOrder.map((id) => byId.get(id)).filter((p): p is ProfileEntry => !!p);
  const named = new Set(pendingOrder);
  return [...first, ...ofKind.filter((p) => !named.has(p.id))];
}

// The order after dropping `source` on `target`, or null when nothing moves.
export function reorderIds(ids: string[], source: string | null, target: string): string[] | null {
  if (!source || source === target) return null;
  const from = ids.indexOf(source);
  const to = ids.indexOf(target);
  if (from < 0 || to < 0) return null;
  const out = ids.slice();
  out.splice(from, 1);
  out.splice(to, 0, source);
  return out;
}

export function formatBytes(bytes: number): string {
  if (bytes >= 1073741824) return `${(bytes / 1073741824).toFixed(2)} GiB`;
  if (bytes >= 1048576) return `${(bytes / 1048576).toFixed(1)} MiB`;
  if (bytes >= 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${Math.trunc(bytes)} B`;
}

export function tourShouldOpen(prefsLoaded: boolean, firstRunCompleted: boolean, profileCount: number): boolean {
  return prefsLoaded && !firstRunCompleted && profileCount === 0;
}

export const HISTORY_LABELS: Record<string, MessageKey> = {
  created: 'toast.created',
  renamed: 'edit',
  colorchanged: 'color',
  deleted: 'delete',
  launched: 'launch',
  stopped: 'stop',
  loginreset: 'resetLogin',
  wrappergenerated: 'generateApp',
  officialopened: 'openOfficialApp',
  cachepurged: 'purgeCache',
  error: 'toast.copyError',
};

export function formatHistoryTime(at: string, locale?: string): string {
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  try {
    return new Intl.DateTimeFormat(locale, {
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hour12: false,
    }).format(date);
  } catch {
    return at;
  }
}

// Update flow.
export type UpdatePhase = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'ready' | 'error' | 'unavailable';
export interface UpdateState {
  phase: UpdatePhase;
  // detail: the core's reason, shown beside the text.
  status: { key: MessageKey; version?: string; detail?: string } | null;
  offered: OfferedUpdate | null;
}
export type UpdateAction =
  | { type: 'check'; manual: boolean }
  | { type: 'none' }
  | { type: 'offered'; update: OfferedUpdate }
  | { type: 'failed' }
  | { type: 'unavailable'; reason: string }
  | { type: 'download' }
  | { type: 'installed' }
  | { type: 'reset' };

export const UPDATE_IDLE: UpdateState = { phase: 'idle', status: null, offered: null };

export function updateReducer(state: UpdateState, action: UpdateAction): UpdateState {
  switch (action.type) {
    case 'check':
      return { ...state, phase: 'checking', status: action.manual ? { key: 'updateChecking' } : state.status };
    case 'none':
      return { phase: 'up-to-date', status: { key: 'updateUpToDate' }, offered: null };
    case 'offered':
      return {
        phase: 'available',
        status: { key: 'updateAvailable', version: action.update.version },
        offered: action.update,
      };
    case 'failed':
      return { ...state, phase: 'error', status: { key: 'updateError' } };
    case 'unavailable':
      return { phase: 'unavailable', status: { key: 'updateUnavailable', detail: action.reason }, offered: null };
    case 'download':
      return state.offered ? { ...state, phase: 'downloading', status: { key: 'updateDownloading' } } : state;
    case 'installed':
      return { ...state, phase: 'ready', status: { key: 'updateRestart' } };
    case 'reset':
      return UPDATE_IDLE;
  }
}

// One toast at a time; a new one replaces the old and restarts the clock.
export type Tone = 'info' | 'success' | 'error';
export interface Toast {
  id: number;
  tone: Tone;
  text: string;
  detail: string | null;
}
export const TOAST_MS: Record<Tone, number> = { info: 3600, success: 3600, error: 8000 };

export class ToastSlot {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private seq = 0;
  current: Toast | null = null;

  constructor(private readonly onChange: (toast: Toast | null) => void) {}

  show(tone: Tone, text: string, detail: string | null = null) {
    this.clearTimer();
    this.current = { id: ++this.seq, tone, text, detail };
    this.onChange(this.current);
    this.timer = setTimeout(() => this.dismiss(), TOAST_MS[tone]);
  }

  dismiss() {
    this.clearTimer();
    if (this.current) {
      this.current = null;
      this.onChange(null);
    }
  }

  private clearTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// A command line the user can paste into a shell: single quotes, with a quote inside as '\''.
export const shellQuote = (text: string) => `'${text.replace(/'/g, "'\\''")}'`;
export const terminalCommand = (name: string) => `lumenary exec ${shellQuote(name)}`;

// The home folder, from the data folder's known place below it on either platform.
export function homeFolder(shell: { appSupportRoot: string; home?: string }): string {
  if (shell.home) return shell.home;
  const root = shell.appSupportRoot;
  for (const tail of ['/.local/share/Lumenary', '/Library/Application Support/Lumenary']) {
    if (root.endsWith(tail) && root.length > tail.length) return root.slice(0, -tail.length);
  }
  return '~';
}

// The kind the page opens on: the first, in the switcher's order, with profiles or with its app
// installed; the first kind when none has either.
export function firstKind(kinds: AppKind[], profiles: { appKind: AppKind }[], installed: { kind: AppKind }[]): AppKind {
  return (
    kinds.find((k) => profiles.some((p) => p.appKind === k)) ??
    kinds.find((k) => installed.some((i) => i.kind === k)) ??
    kinds[0] ??
    'claude'
  );
}

// The rows shown under the filter box and the "running only" switch.
export function filterRows(rows: ProfileEntry[], text: string, runningOnly: boolean): ProfileEntry[] {
  const needle = text.trim().toLocaleLowerCase();
  return rows.filter((p) => (!runningOnly || p.isRunning) && (needle === '' || p.name.toLocaleLowerCase().includes(needle)));
}

const foldAscii = (text: string) => text.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());

// The core refuses a name another profile of the same kind has, ignoring ASCII case.
export function nameTaken(profiles: Profile[], kind: AppKind, name: string, except: string | null): boolean {
  const wanted = foldAscii(name);
  return wanted !== '' && profiles.some((p) => p.appKind === kind && p.id !== except && foldAscii(p.name) === wanted);
}

// A minimal, safe subset of Markdown for release notes: paragraphs, "-"/"*"/"1." lists and
// [text](http(s) links). Everything else stays text; nothing is ever parsed as HTML.
export type Inline = { text: string } | { text: string; href: string };
export type Block = { kind: 'p'; parts: Inline[] } | { kind: 'ul' | 'ol'; items: Inline[][] };

export function inlineParts(text: string): Inline[] {
  const out: Inline[] = [];
  const re = /\[([^\]]+)\]\((https?:\/\/[^\s)]+)\)|<(https?:\/\/[^\s>]+)>/g;
  let at = 0;
  for (const m of text.matchAll(re)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index) });
    if (m[1] !== undefined) out.push({ text: m[1], href: m[2] });
    else out.push({ text: m[3], href: m[3] });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at) });
  return out;
}

export function parseNotes(body: string): Block[] {
  const blocks: Block[] = [];
  let para: string[] = [];
  let list: { kind: 'ul' | 'ol'; items: string[] } | null = null;
  const flushPara = () => {
    if (para.length) blocks.push({ kind: 'p', parts: inlineParts(para.join(' ')) });
    para = [];
  };
  const flushList = () => {
    if (list) blocks.push({ kind: list.kind, items: list.items.map(inlineParts) });
    list = null;
  };
  for (const raw of body.replace(/\r\n?/g, '\n').split('\n')) {
    const line = raw.trim();
    const bullet = /^[-*+]\s+(.*)$/.exec(line);
    const numbered = /^\d+[.)]\s+(.*)$/.exec(line);
    if (line === '') {
      flushPara();
      flushList();
    } else if (bullet || numbered) {
      flushPara();
      const kind = bullet ? 'ul' : 'ol';
      if (!list || list.kind !== kind) {
        flushList();
        list = { kind, items: [] };
      }
      list.items.push((bullet ?? numbered)![1]);
    } else if (list && /^\s/.test(raw)) {
      list.items[list.items.length - 1] += ` ${line}`;
    } else {
      flushList();
      // Headings read as plain paragraphs.
      para.push(line.replace(/^#{1,6}\s+/, ''));
    }
  }
  flushPara();
  flushList();
  return blocks;
}
