import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Api } from './api';
import { defaultPreferences } from './logic';
import type { Preferences } from './types';
import type { Notify } from './use-notices';

export function usePreferences(api: Api, notify: Notify) {
  const [prefs, setPrefs] = useState<Preferences>(() => defaultPreferences(navigator.language));
  // Only preferences actually read from the core can ask for the tour.
  const [prefsRead, setPrefsRead] = useState(false);
  const live = useRef(prefs);
  live.current = prefs;

  const reload = useMemo(
    () => () => {
      // A core without the question keeps its answer whole, as before.
      const written = api.preferencesStored().then(
        (r) => r?.stored !== false,
        () => true,
      );
      return Promise.all([api.getPreferences(), written])
        .then(([stored, isWritten]) => {
          // Until the user stores settings, the defaults' language is not theirs: the browser's stays.
          setPrefs((p) => ({ ...p, ...stored, ...(isWritten ? {} : { language: p.language }) }));
          setPrefsRead(true);
        })
        .catch(() => {});
    },
    [api],
  );
  useEffect(() => void reload(), [reload]);

  useEffect(() => {
    document.documentElement.dataset.theme = prefs.theme;
    document.documentElement.lang = prefs.language;
  }, [prefs.theme, prefs.language]);

  // The control moves only once the core has stored the change.
  const setPreference = useMemo(
    () =>
      async function setPreference<K extends keyof Preferences>(key: K, value: Preferences[K]): Promise<void> {
        try {
          const stored = await api.updatePreferences({ ...live.current, [key]: value });
          setPrefs((p) => ({ ...p, ...stored }));
        } catch (e) {
          notify.error(e);
        }
      },
    [api, notify],
  );

  return { prefs, prefsRead, live, setPreference, reload };
}
