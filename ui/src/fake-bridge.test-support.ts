// A bridge that answers from handlers the test gives, records every call and lets the test
// send events; for the page's own tests only.
import type { Bridge, EventCallback } from './bridge';
import type { OfferedUpdate, Preferences, ProfileEntry, ShellState } from './types';
import { FALLBACK_SHELL_STATE } from './logic';

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  calls: { name: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<EventCallback>>();
  profiles: ProfileEntry[] = [];
  prefs: Preferences = {
    theme: 'system',
    autoGenerateWrappers: true,
    language: 'en',
    firstRunCompleted: true,
    globalShortcutsEnabled: true,
    lastLaunchedProfileId: null,
    autoPurgeCacheOnStop: false,
  };
  shell: ShellState = FALLBACK_SHELL_STATE;
  offered: OfferedUpdate | null = null;
  restarts = 0;
  // Set by a test that plays the loopback bridge refusing its token.
  onSessionEnded?: (cb: () => void) => () => void;

  constructor(handlers: Record<string, Handler> = {}) {
    this.handlers = {
      get_shell_state: () => this.shell,
      get_preferences: () => this.prefs,
      update_preferences: (a) => (this.prefs = { ...(a.preferences as Preferences) }),
      list_profiles: () => this.profiles.map((p) => ({ ...p })),
      list_installed_apps: () => [],
      update_check: () => this.offered,
      update_download_and_install: () => null,
      update_restart: () => {
        this.restarts += 1;
        return null;
      },
      ...handlers,
    };
  }

  count(name: string) {
    return this.calls.filter((c) => c.name === name).length;
  }
  last(name: string) {
    return [...this.calls].reverse().find((c) => c.name === name);
  }

  async invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ name, args });
    const handler = this.handlers[name];
    if (!handler) throw `unknown command ${name}`;
    return (await handler(args)) as T;
  }
  listen(event: string, cb: EventCallback) {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(cb);
    return () => this.unlisten(event, cb);
  }
  unlisten(event: string, cb: EventCallback) {
    this.listeners.get(event)?.delete(cb);
  }
  emit(event: string, payload: unknown) {
    for (const cb of this.listeners.get(event) ?? []) cb(payload);
  }
  showWindow() {}
}

export function entry(id: string, extra: Partial<ProfileEntry> = {}): ProfileEntry {
  return {
    id,
    appKind: 'claude',
    name: `P${id}`,
    color: 'blue',
    dataDir: `/d/${id}`,
    generatedAppPath: null,
    createdAt: '2025-01-01T00:00:00Z',
    lastLaunchedAt: null,
    isRunning: false,
    ...extra,
  };
}
