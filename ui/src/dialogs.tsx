import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from './app';
import { Dialog } from './dialog';
import * as I from './icons';
import { join } from './logic';
import type { AppDescriptor, DataSizeReport, Profile, ProfileColor, ProfileEntry } from './types';
import { COLORS } from './views';

const COLOR_ORDER: ProfileColor[] = ['orange', 'blue', 'green', 'purple', 'gray'];

function Swatches({ value, onChange, label }: { value: ProfileColor; onChange: (c: ProfileColor) => void; label: string }) {
  return (
    <div class="swatches" role="radiogroup" aria-label={label}>
      {COLOR_ORDER.map((c) => (
        <button
          key={c}
          type="button"
          role="radio"
          aria-checked={value === c}
          aria-label={c}
          title={c}
          class={`swatch${value === c ? ' chosen' : ''}`}
          style={{ background: COLORS[c] }}
          onClick={() => onChange(c)}
        />
      ))}
    </div>
  );
}

export function NewProfileDialog({ app }: { app: AppDescriptor }) {
  const { t, bridge, actions } = useApp();
  const [name, setName] = useState('');
  const [color, setColor] = useState<ProfileColor>('orange');
  const [importData, setImportData] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const trimmed = name.trim();

  const submit = async () => {
    if (!trimmed || submitting) return;
    setSubmitting(true);
    try {
      const created = await bridge.invoke<Profile>('create_profile', {
        args: { appKind: app.kind, name: trimmed, color, importDefaultData: importData },
      });
      actions.success(join(t('toast.created'), created?.name ?? trimmed));
      actions.closeNew();
      await actions.refreshProfiles();
    } catch (e) {
      actions.error(e);
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Dialog
      title={join(t('newProfileTitle'), app.displayName)}
      onClose={actions.closeNew}
      closeLabel={t('cancel')}
      initialFocus={input}
      testId="new-profile-dialog"
      footer={
        <>
          <button type="button" class="btn btn-ghost" onClick={actions.closeNew}>
            {t('cancel')}
          </button>
          <button type="submit" form="new-profile-form" class="btn btn-primary" disabled={!trimmed || submitting}>
            {t('create')}
          </button>
        </>
      }
    >
      <form
        id="new-profile-form"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <label class="field">
          <span class="field-label">{t('newProfileSubtitle')}</span>
          <input ref={input} class="input" value={name} placeholder={t('profileNamePlaceholder')} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <div class="field">
          <span class="field-label" id="new-color-label">
            {t('color')}
          </span>
          <Swatches value={color} onChange={setColor} label={t('color')} />
        </div>
        <label class="check-row">
          <input type="checkbox" checked={importData} onChange={(e) => setImportData(e.currentTarget.checked)} />
          <span>
            <span class="check-title">{t('importDefaultData')}</span>
            <span class="check-help">{t('importDefaultHelp')}</span>
          </span>
        </label>
        <p class="hint">
          <code>{`Profiles/${app.kind}/<id>`}</code>
          {' · '}
          <code>--user-data-dir</code>
        </p>
      </form>
    </Dialog>
  );
}

function Tile({ label, value, loading, accent }: { label: string; value: string | undefined; loading: boolean; accent?: boolean }) {
  return (
    <div class="tile">
      <div class="tile-label">{label}</div>
      <div class={`tile-value${accent ? ' tile-accent' : ''}`}>{value ?? (loading ? '…' : '—')}</div>
    </div>
  );
}

export function EditProfileDialog({ profile, running, wrappersSupported }: { profile: ProfileEntry; running: boolean; wrappersSupported: boolean }) {
  const { t, bridge, actions } = useApp();
  const [name, setName] = useState(profile.name);
  const [color, setColor] = useState<ProfileColor>(profile.color);
  const [size, setSize] = useState<DataSizeReport | null>(null);
  const [sizeLoading, setSizeLoading] = useState(false);
  const [purging, setPurging] = useState(false);
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  const trimmed = name.trim();
  const changed = trimmed !== profile.name || color !== profile.color;

  const loadSize = async () => {
    setSizeLoading(true);
    try {
      const report = await bridge.invoke<DataSizeReport>('profile_data_size', { id: profile.id });
      if (alive.current) setSize(report);
    } catch (e) {
      actions.error(e);
    } finally {
      if (alive.current) setSizeLoading(false);
    }
  };

  useEffect(() => {
    void loadSize();
    return () => {
      alive.current = false;
    };
  }, []);

  const purge = async () => {
    setPurging(true);
    try {
      await bridge.invoke('purge_profile_cache', { id: profile.id });
      await loadSize();
      actions.success(join(t('purgeCacheDoneSingle'), profile.name));
    } catch (e) {
      actions.error(e);
    } finally {
      if (alive.current) setPurging(false);
    }
  };

  const save = async () => {
    if (!trimmed || !changed || saving) return;
    const hadWrapper = profile.generatedAppPath !== null;
    const renamed = trimmed !== profile.name;
    setSaving(true);
    try {
      if (renamed) await bridge.invoke('rename_profile', { id: profile.id, name: trimmed });
      if (color !== profile.color) await bridge.invoke('update_profile_color', { id: profile.id, color });
      actions.success(t('toast.saved'));
      actions.closeEdit();
      await actions.refreshProfiles();
      if (renamed && hadWrapper) actions.info(t('renameWrapperRegenerated'));
    } catch (e) {
      actions.error(e);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const purgeDisabled = purging || running || !size || size.purgeable === 0;
  return (
    <Dialog
      title={t('editProfile')}
      onClose={actions.closeEdit}
      closeLabel={t('cancel')}
      initialFocus={input}
      testId="edit-profile-dialog"
      footer={
        <>
          <button type="button" class="btn btn-ghost" onClick={actions.closeEdit}>
            {t('cancel')}
          </button>
          <button type="submit" form="edit-profile-form" class="btn btn-primary" disabled={!changed || !trimmed || saving}>
            {t('save')}
          </button>
        </>
      }
    >
      <form
        id="edit-profile-form"
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <label class="field">
          <span class="field-label">{t('editProfile')}</span>
          <input ref={input} class="input" value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <div class="field">
          <span class="field-label">{t('color')}</span>
          <Swatches value={color} onChange={setColor} label={t('color')} />
        </div>
        <p class="hint">
          <code>{profile.dataDir}</code>
        </p>
        {wrappersSupported && <p class="hint">{t('launchersDescription')}</p>}
      </form>
      <section class="section" aria-labelledby="storage-heading">
        <h3 class="section-title" id="storage-heading">
          {t('storageTitle')}
        </h3>
        <div class="tiles">
          <Tile label={t('storageTotal')} value={size?.totalDisplay} loading={sizeLoading} />
          <Tile label={t('storagePurgeable')} value={size?.purgeableDisplay} loading={sizeLoading} accent />
        </div>
        <p class="hint">{t('purgeCacheDescription')}</p>
        <span title={running ? t('purgeCacheRunningBlock') : undefined} class="tooltip-host">
          <button type="button" class="btn btn-soft" disabled={purgeDisabled} onClick={() => void purge()}>
            {purging ? <I.Spinner /> : <I.Trash size={16} />}
            {purging ? t('purgeCacheBusy') : t('purgeCache')}
          </button>
        </span>
      </section>
    </Dialog>
  );
}
