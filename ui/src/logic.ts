// The page's rules that do not depend on how they are drawn.

import type { MessageKey } from './catalogue';
import type { AppDescriptor, AppKind, OfferedUpdate, Preferences, ProfileEntry, ShellState } from './types';

export const SEP = ' · ';
export const join = (...parts: (string | number)[]) => parts.join(SEP);

export function browserLanguage(tag: string | null | undefined): Preferences['language'] {
  if (!tag) return 'zh';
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
export type UpdatePhase = 'idle' | 'checking' | 'up-to-date' | 'available' | 'downloading' | 'ready' | 'error';
export interface UpdateState {
  phase: UpdatePhase;
  status: { key: MessageKey; version?: string } | null;
  offered: OfferedUpdate | null;
}
export type UpdateAction =
  | { type: 'check'; manual: boolean }
  | { type: 'none' }
  | { type: 'offered'; update: OfferedUpdate }
  | { type: 'failed' }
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
    case 'download':
      return state.offered ? { ...state, phase: 'downloading', status: { key: 'updateChecking' } } : state;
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
}
export const TOAST_MS: Record<Tone, number> = { info: 3600, success: 3600, error: 8000 };

export class ToastSlot {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private seq = 0;
  current: Toast | null = null;

  constructor(private readonly onChange: (toast: Toast | null) => void) {}

  show(tone: Tone, text: string) {
    this.clearTimer();
    this.current = { id: ++this.seq, tone, text };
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
