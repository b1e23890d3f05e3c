// The page's only way to the core. Inside the desktop program the shell's injected API carries
// commands and events over the web view's script message handler; under the loopback
// bridge commands go over HTTP with the run's token and events arrive as server-sent events.
// Which of the two is in use is decided once, here; no other file knows.

export type EventCallback = (payload: unknown) => void;

// What the desktop program injects before the page's own scripts run: invoke resolves with the
// command's result or rejects with the error text; listen hands each handler {event, payload}.
const DESKTOP_API = 'lumenary';

interface Channel {
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  // Called once for the first listener of an event name.
  subscribe(event: string, deliver: (payload: unknown) => void): void;
  // Only the loopback bridge has a session that can end.
  onSessionEnded?(cb: () => void): () => void;
}

interface DesktopApi {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (message: { event: string; payload: unknown }) => void): () => void;
}

type DesktopWindow = Window & { [DESKTOP_API]?: DesktopApi };

// The loopback bridge sends event payloads as JSON text.
function decode(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  try {
    return JSON.parse(value);
  } catch {
    return value;
  }
}

// Errors reach the page as the core's plain text.
export function errorText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string')
    return (value as { message: string }).message;
  return String(value);
}

function desktopChannel(api: DesktopApi): Channel {
  return {
    async invoke(name, args) {
      try {
        return await api.invoke(name, args);
      } catch (e) {
        throw errorText(e);
      }
    },
    subscribe(event, deliver) {
      api.listen(event, (message) => deliver(message.payload));
    },
  };
}

export const TOKEN_KEY = 'lumenary-token';
// Raised by invoke once the server refused the token: the page's session is over.
export const SESSION_ENDED = 'session ended';

function session(win: Window): Storage | null {
  try {
    return win.sessionStorage;
  } catch {
    return null;
  }
}

// The token comes in the address once; the tab's session storage keeps it for a reload.
function takeToken(win: Window): string {
  const match = /(?:^#|&)token=([^&]*)/.exec(win.location.hash);
  const token = match ? decodeURIComponent(match[1]) : (session(win)?.getItem(TOKEN_KEY) ?? '');
  if (match) {
    try {
      session(win)?.setItem(TOKEN_KEY, token);
    } catch {
      // Without storage a reload needs the address again.
    }
    // The token must not linger in the address bar, the history or a bookmark.
    const url = win.location.pathname + win.location.search;
    try {
      win.history.replaceState(win.history.state, '', url);
    } catch {
      win.location.hash = '';
    }
  }
  return token;
}

function httpChannel(win: Window): Channel {
  const token = takeToken(win);
  let source: EventSource | null = null;
  const ended = new Set<() => void>();
  return {
    onSessionEnded(cb) {
      ended.add(cb);
      return () => ended.delete(cb);
    },
    async invoke(name, args) {
      let response: Response;
      try {
        response = await win.fetch(`/api/invoke/${encodeURIComponent(name)}`, {
          method: 'POST',
          headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
          body: JSON.stringify(args),
          cache: 'no-store',
        });
      } catch (e) {
        throw errorText(e);
      }
      const body = await response.text();
      if (response.status === 401) {
        session(win)?.removeItem(TOKEN_KEY);
        source?.close();
        for (const cb of [...ended]) cb();
        throw SESSION_ENDED;
      }
      if (response.status === 200) return body === '' ? null : JSON.parse(body);
      if (response.status === 422) {
        const text = decode(body);
        throw typeof text === 'string' ? text : body;
      }
      throw body.trim() || `${response.status} ${response.statusText}`;
    },
    subscribe(event, deliver) {
      if (!source) source = new EventSource(`/api/events?token=${encodeURIComponent(token)}`);
      source.addEventListener(event, (e) => deliver(decode((e as MessageEvent<string>).data)));
    },
  };
}

export interface Bridge {
  invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, cb: EventCallback): () => void;
  unlisten(event: string, cb: EventCallback): void;
  // Asks the window to come forward; the shell already does so before it sends an event,
  // so a failure here changes nothing.
  showWindow(): void;
  // Calls cb when the core refuses the page's token; returns the function that stops it.
  onSessionEnded?(cb: () => void): () => void;
}

export function createBridge(channel: Channel, win: Window | null): Bridge {
  const listeners = new Map<string, Set<EventCallback>>();
  const bridge: Bridge = {
    invoke<T>(name: string, args: Record<string, unknown> = {}) {
      return channel.invoke(name, args) as Promise<T>;
    },
    listen(event, cb) {
      let set = listeners.get(event);
      if (!set) {
        const fresh = new Set<EventCallback>();
        listeners.set(event, fresh);
        set = fresh;
        channel.subscribe(event, (payload) => {
          for (const listener of [...fresh]) {
            try {
              listener(payload);
            } catch {
              // One failing listener must not keep the event from the others.
            }
          }
        });
      }
      set.add(cb);
      return () => bridge.unlisten(event, cb);
    },
    unlisten(event, cb) {
      listeners.get(event)?.delete(cb);
    },
    showWindow() {
      try {
        win?.focus();
      } catch {
        // ignored
      }
    },
    onSessionEnded(cb) {
      return channel.onSessionEnded ? channel.onSessionEnded(cb) : () => {};
    },
  };
  return bridge;
}

export function connect(win: Window = window): Bridge {
  const api = (win as DesktopWindow)[DESKTOP_API];
  const channel = api && typeof api.invoke === 'function' ? desktopChannel(api) : httpChannel(win);
  return createBridge(channel, win);
}

export type { Channel };
