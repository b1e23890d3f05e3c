import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import { mergePolled, reorderIds, visibleProfiles } from './logic';
import type { AppKind, ProfileEntry } from './types';
import type { Notify } from './use-notices';

export const POLL_MS = 4000;

// The profile list: loading, polling while the page is visible, the selected kind and the
// drag or keyboard reordering of the rows shown.
export function useProfiles(api: Api, notify: Notify) {
  const [profiles, setProfiles] = useState<ProfileEntry[]>([]);
  const [selectedKind, setSelectedKind] = useState<AppKind>('claude');
  const [pendingOrder, setPendingOrder] = useState<string[] | null>(null);
  const [dragSource, setDragSource] = useState<string | null>(null);
  const [dropTarget, setDropTarget] = useState<string | null>(null);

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

    return {
      refreshProfiles,
      async poll() {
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
      },
      selectKind(kind: AppKind) {
        setSelectedKind(kind);
        setPendingOrder(null);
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
    dragSource,
    dropTarget,
    ops,
  };
}
