import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import { mergePolled, reorderIds, visibleProfiles } from './logic';
import type { AppKind, ProfileEntry } from './types';
import type { Notify } from './use-notices';

export const POLL_MS = 4000;
// After a launch or a stop the list is looked at this often, this many times.
export const FAST_POLL_MS = 500;
export const FAST_POLLS = 12;

// The profile list: loading, polling while the page is visible, the selected kind and the
// drag or keyboard reordering of the rows shown.
export function useProfiles(api: Api, notify: Notify) {
  const [profiles, setProfiles] = useState<ProfileEntry[]>([]);
  const [selectedKind, setSelectedKind] = useState<AppKind>('claude');
  const [pendingOrder, setPendingOrder] = useState<string[] | null>(null);
  const [dragSource, setDragSource] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);
  const [loaded, setLoaded] = useState(false);
  // Set once the user picks a kind; until then the page may open on a better one.
  const picked = useRef(false);
  const fast = useRef<{ timer: ReturnType<typeof setInterval> | null; left: number }>({ timer: null, left: 0 });

  // Handlers made once read the latest values through this.
  const live = useRef({ profiles, selectedKind, pendingOrder, dragSource });
  live.current = { profiles, selectedKind, pendingOrder, dragSource };
  const polling = useRef(false);

  const ops = useMemo(() => {
    const shownIds = () =>
      visibleProfiles(live.current.profiles, live.current.selectedKind, live.current.pendingOrder).map((p) => p.id);

    const refreshProfiles = async () => {
      try {
        setProfiles(await api.listProfiles());
        setLoaded(true);
      } catch (e) {
        notify.error(e);
      }
    };

    const commitOrder = async (source: string | null, target: string) => {
      const order = reorderIds(shownIds(), source, target);
      if (!order) return;
      const kind = live.current.selectedKind;
      setPendingOrder(order);
      live.current.pendingOrder = order;
      try {
        await api.reorderProfiles(kind, order);
        await refreshProfiles();
        setPendingOrder(null);
        live.current.pendingOrder = null;
      } catch (e) {
        notify.error(e);
      }
    };

    const endDrag = () => {
      // Drag-over events may come before the next render.
      live.current.dragSource = null;
      setDragSource(null);
      setDropTarget(null);
    };

    const poll = async () => {
      if (polling.current) return;
      polling.current = true;
      try {
        const next = await api.listProfiles();
        setProfiles((current) => mergePolled(current, next));
      } catch {
        // A missed poll is made up by the next one.
      } finally {
        polling.current = false;
      }
    };

    return {
      refreshProfiles,
      poll,
      selectKind(kind: AppKind) {
        picked.current = true;
        setSelectedKind(kind);
        setPendingOrder(null);
      },
      // The kind the page opens on, unless the user has picked one already.
      openOn(kind: AppKind) {
        if (!picked.current) setSelectedKind(kind);
      },
      pollFast() {
        fast.current.left = FAST_POLLS;
        if (fast.current.timer !== null) return;
        fast.current.timer = setInterval(() => {
          fast.current.left -= 1;
          if (fast.current.left <= 0 && fast.current.timer !== null) {
            clearInterval(fast.current.timer);
            fast.current.timer = null;
          }
          void poll();
        }, FAST_POLL_MS);
      },
      dragStart(id: string) {
        live.current.dragSource = id;
        setDragSource(id);
      },
      dragOver(id: string) {
        const source = live.current.dragSource;
        if (!source || source === id) return false;
        setDropTarget(id);
        return true;
      },
      dragLeave(id: string) {
        setDropTarget((current) => (current === id ? null : current));
      },
      async drop(id: string) {
        const source = live.current.dragSource;
        endDrag();
        await commitOrder(source, id);
      },
      dragEnd: endDrag,
      async moveBy(id: string, delta: number) {
        const ids = shownIds();
        const index = ids.indexOf(id);
        const target = ids[index + delta];
        if (index < 0 || target === undefined) return;
        await commitOrder(id, target);
      },
    };
  }, [api, notify]);

  useEffect(() => {
    void ops.refreshProfiles();
    return () => {
      if (fast.current.timer !== null) clearInterval(fast.current.timer);
      fast.current.timer = null;
    };
  }, [ops]);

  // Polls only while the page is visible, and once at once when it comes back.
  useEffect(() => {
    let interval: ReturnType<typeof setInterval> | null = null;
    const start = () => {
      if (interval === null) interval = setInterval(() => void ops.poll(), POLL_MS);
    };
    const stop = () => {
      if (interval !== null) clearInterval(interval);
      interval = null;
    };
    const onVisibility = () => {
      if (document.visibilityState === 'visible') {
        void ops.poll();
        start();
      } else {
        stop();
      }
    };
    if (document.visibilityState === 'visible') start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      stop();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, [ops]);

  return {
    profiles,
    rows: visibleProfiles(profiles, selectedKind, pendingOrder),
    selectedKind,
    loaded,
    dragSource,
    dropTarget,
    ops,
  };
}
