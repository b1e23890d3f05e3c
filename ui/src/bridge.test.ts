import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createApi } from './api';
import { connect } from './bridge';

type Reply = { status: number; body: string };

function fakeFetch(replies: Record<string, Reply>) {
  return vi.fn(async (url: string, init: RequestInit) => {
    const reply = replies[url] ?? { status: 404, body: 'unknown command' };
    void init;
    return { status: reply.status, statusText: '', text: async () => reply.body } as unknown as Response;
  });
}

class FakeEventSource {
  static made: FakeEventSource[] = [];
  handlers = new Map<string, ((e: MessageEvent) => void)[]>();
  constructor(public url: string) {
    FakeEventSource.made.push(this);
  }
  addEventListener(name: string, cb: (e: MessageEvent) => void) {
    this.handlers.set(name, [...(this.handlers.get(name) ?? []), cb]);
  }
  closed = false;
  close() {
    this.closed = true;
  }
  fire(name: string, data: string) {
    for (const cb of this.handlers.get(name) ?? []) cb({ data } as MessageEvent);
  }
}

describe('loopback channel', () => {
  beforeEach(() => {
    FakeEventSource.made = [];
    vi.stubGlobal('EventSource', FakeEventSource);
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/?x=1#token=abc123');
  });
  afterEach(() => vi.unstubAllGlobals());

  it('takes the token from the address once and removes it from the address bar', async () => {
    const fetch = fakeFetch({ '/api/invoke/list_profiles': { status: 200, body: '[]' } });
    const bridge = connect(Object.assign(window, { fetch }));
    expect(window.location.hash).toBe('');
    expect(window.location.search).toBe('?x=1');
    await expect(bridge.invoke('list_profiles')).resolves.toEqual([]);
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe('/api/invoke/list_profiles');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer abc123');
    expect(init.body).toBe('{}');
  });

  it('maps the reply codes: 200 result, 422 the error text, 400/404 the body text', async () => {
    const fetch = fakeFetch({
      '/api/invoke/rename_profile': { status: 422, body: '"a profile named \'Work\' already exists"' },
      '/api/invoke/delete_profile': { status: 400, body: 'delete_profile: missing argument wipeData\n' },
      '/api/invoke/stop_profile': { status: 200, body: '2' },
      '/api/invoke/reveal_path': { status: 200, body: 'null' },
    });
    const bridge = connect(Object.assign(window, { fetch }));
    await expect(bridge.invoke('rename_profile', { id: 'x', name: 'Work' })).rejects.toBe("a profile named 'Work' already exists");
    await expect(bridge.invoke('delete_profile', { id: 'x' })).rejects.toBe('delete_profile: missing argument wipeData');
    await expect(bridge.invoke('nope')).rejects.toBe('unknown command');
    await expect(bridge.invoke('stop_profile', { id: 'x' })).resolves.toBe(2);
    await expect(bridge.invoke('reveal_path', { path: '/' })).resolves.toBeNull();
    expect(JSON.parse(fetch.mock.calls[0][1].body as string)).toEqual({ id: 'x', name: 'Work' });
  });

  it('opens one event stream with the token and hands each listener the decoded payload', () => {
    const bridge = connect(Object.assign(window, { fetch: fakeFetch({}) }));
    const busy: unknown[] = [];
    const tray: unknown[] = [];
    const off = bridge.listen('profile-import-busy', (p) => busy.push(p));
    bridge.listen('tray-action', (p) => tray.push(p));
    expect(FakeEventSource.made).toHaveLength(1);
    const source = FakeEventSource.made[0];
    expect(source.url).toBe('/api/events?token=abc123');
    source.fire('profile-import-busy', 'true');
    source.fire('tray-action', '{"kind":"check-updates","payload":null}');
    off();
    source.fire('profile-import-busy', 'false');
    expect(busy).toEqual([true]);
    expect(tray).toEqual([{ kind: 'check-updates', payload: null }]);
  });

  it('keeps the token for the tab, so a reload without it in the address still works', async () => {
    const fetch = fakeFetch({ '/api/invoke/list_profiles': { status: 200, body: '[]' } });
    connect(Object.assign(window, { fetch }));
    expect(window.location.hash).toBe('');
    // The reload: the address no longer holds the token.
    const again = connect(Object.assign(window, { fetch }));
    await again.invoke('list_profiles');
    expect((fetch.mock.calls[0][1].headers as Record<string, string>).Authorization).toBe('Bearer abc123');
    // A new address wins over the kept token.
    window.history.replaceState(null, '', '/#token=def456');
    await connect(Object.assign(window, { fetch })).invoke('list_profiles');
    expect((fetch.mock.calls[1][1].headers as Record<string, string>).Authorization).toBe('Bearer def456');
  });

  it('a refused token ends the session: listeners hear it once per refusal and the kept token goes', async () => {
    const fetch = fakeFetch({ '/api/invoke/list_profiles': { status: 401, body: 'unauthorized' } });
    const bridge = connect(Object.assign(window, { fetch }));
    bridge.listen('tray-action', () => {});
    const ended = vi.fn();
    const off = bridge.onSessionEnded!(ended);
    await expect(bridge.invoke('list_profiles')).rejects.toBe('session ended');
    expect(ended).toHaveBeenCalledTimes(1);
    expect(window.sessionStorage.getItem('lumenary-token')).toBeNull();
    expect(FakeEventSource.made[0].closed).toBe(true);
    off();
    await expect(bridge.invoke('list_profiles')).rejects.toBe('session ended');
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('runs the update operations as commands', async () => {
    const fetch = fakeFetch({
      '/api/invoke/update_check': { status: 200, body: 'null' },
      '/api/invoke/update_download_and_install': { status: 422, body: '"signature does not verify"' },
    });
    const api = createApi(connect(Object.assign(window, { fetch })));
    await expect(api.checkUpdate()).resolves.toBeNull();
    await expect(api.downloadAndInstallUpdate()).rejects.toBe('signature does not verify');
  });
});

describe('desktop channel', () => {
  afterEach(() => {
    delete (window as unknown as Record<string, unknown>).lumenary;
  });

  it('invokes through the injected API and rejects with the error text', async () => {
    const calls: unknown[] = [];
    const invoke = vi.fn(async (name: string, args: Record<string, unknown>) => {
      calls.push({ name, args });
      if (name === 'rename_profile') throw 'profile not found';
      if (name === 'generate_wrapper') return '/w/A.app';
      return [{ kind: 'claude' }];
    });
    (window as unknown as Record<string, unknown>).lumenary = { invoke, listen: vi.fn() };
    const fetch = vi.fn();
    const bridge = connect(Object.assign(window, { fetch }));
    await expect(bridge.invoke('list_installed_apps')).resolves.toEqual([{ kind: 'claude' }]);
    await expect(bridge.invoke('generate_wrapper', { id: 'a' })).resolves.toBe('/w/A.app');
    await expect(bridge.invoke('rename_profile', { id: 'a', name: 'b' })).rejects.toBe('profile not found');
    expect(calls[1]).toEqual({ name: 'generate_wrapper', args: { id: 'a' } });
    expect(fetch).not.toHaveBeenCalled();
  });

  it('receives events through the injected listen, one subscription per event', () => {
    const handlers = new Map<string, (m: { event: string; payload: unknown }) => void>();
    const listen = vi.fn((event: string, h: (m: { event: string; payload: unknown }) => void) => {
      handlers.set(event, h);
      return () => handlers.delete(event);
    });
    (window as unknown as Record<string, unknown>).lumenary = { invoke: vi.fn(), listen };
    const bridge = connect(window);
    const got: unknown[] = [];
    bridge.listen('global-shortcut', (p) => got.push(p));
    bridge.listen('global-shortcut', (p) => got.push(['second', p]));
    handlers.get('global-shortcut')!({ event: 'global-shortcut', payload: 'launch-last' });
    expect(listen).toHaveBeenCalledTimes(1);
    expect(got).toEqual(['launch-last', ['second', 'launch-last']]);
  });
});
