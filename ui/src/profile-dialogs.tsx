import type { ComponentChildren } from 'preact';
import { BackupsSection } from './backups-section';
import { useEffect, useRef, useState } from 'preact/hooks';
import { useApp } from './context';
import { Dialog } from './dialog-frame';
import * as I from './icons';
import { fill } from './catalogue';
import { join, nameTaken } from './logic';
import type { AppDescriptor, AppKind, DataSizeReport, ProfileColor, ProfileEntry } from './types';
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

interface ProfileFormProps {
  formId: string;
  title: string;
  testId: string;
  onClose: () => void;
  nameLabel: string;
  placeholder?: string;
  colorLabelId?: string;
  initialName: string;
  initialColor: ProfileColor;
  submitLabel: string;
  // Whether the form as it stands may be sent, given the trimmed name and the colour.
  canSubmit: (name: string, color: ProfileColor) => boolean;
  // What is wrong with the name as typed, in the page's language; null when nothing is.
  nameProblem?: (name: string) => string | null;
  hint?: string;
  onSubmit: (name: string, color: ProfileColor) => Promise<void>;
  // Fields of the form below the name and the colour.
  fields?: ComponentChildren;
  // Sections of the dialog below the form.
  children?: ComponentChildren;
}

// The name and colour form that both the new and the edit dialog are built on: the name is
// sent trimmed, and the submit button waits for the answer before it can be pressed again.
function ProfileFormDialog(props: ProfileFormProps) {
  const { t } = useApp();
  const [name, setName] = useState(props.initialName);
  const [color, setColor] = useState<ProfileColor>(props.initialColor);
  const [submitting, setSubmitting] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );
  const trimmed = name.trim();
  const problem = props.nameProblem?.(trimmed) ?? null;
  const ready = props.canSubmit(trimmed, color) && problem === null;

  const submit = async () => {
    if (!ready || submitting) return;
    setSubmitting(true);
    try {
      await props.onSubmit(trimmed, color);
    } finally {
      if (alive.current) setSubmitting(false);
    }
  };

  return (
    <Dialog
      title={props.title}
      onClose={props.onClose}
      closeLabel={t('cancel')}
      initialFocus={input}
      testId={props.testId}
      footer={
        <>
          <button type="button" class="btn btn-ghost" onClick={props.onClose}>
            {t('cancel')}
          </button>
          <button type="submit" form={props.formId} class="btn btn-primary" disabled={!ready || submitting}>
            {props.submitLabel}
          </button>
        </>
      }
    >
      <form
        id={props.formId}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div class="field">
          <label class="field-label" for={`${props.formId}-name`}>
            {props.nameLabel}
          </label>
          {props.hint && (
            <span class="field-hint" id={`${props.formId}-hint`}>
              {props.hint}
            </span>
          )}
          <input
            ref={input}
            id={`${props.formId}-name`}
            class={`input${problem ? ' invalid' : ''}`}
            value={name}
            placeholder={props.placeholder}
            aria-invalid={problem ? true : undefined}
            aria-describedby={[problem ? `${props.formId}-problem` : '', props.hint ? `${props.formId}-hint` : ''].filter(Boolean).join(' ') || undefined}
            onInput={(e) => setName(e.currentTarget.value)}
          />
          {problem && (
            <span class="field-error" id={`${props.formId}-problem`} role="alert">
              {problem}
            </span>
          )}
        </div>
        <div class="field">
          <span class="field-label" id={props.colorLabelId}>
            {t('color')}
          </span>
          <Swatches value={color} onChange={setColor} label={t('color')} />
        </div>
        {props.fields}
      </form>
      {props.children}
    </Dialog>
  );
}

// The name another profile of the kind already has, said as the user types.
function useNameProblem(kind: AppKind, except: string | null) {
  const { t, actions } = useApp();
  return (name: string) => (nameTaken(actions.profiles(), kind, name, except) ? fill(t('duplicateName'), { name }) : null);
}

// Where a new profile's data lives and how the app is pointed at it.
function isolationHint(app: AppDescriptor): string {
  if (app.kind === 'claude-cli') return 'CLAUDE_CONFIG_DIR';
  if (app.kind === 'codex-cli') return 'CODEX_HOME';
  return '--user-data-dir';
}

export function NewProfileDialog({ app }: { app: AppDescriptor }) {
  const { t, api, actions } = useApp();
  const nameProblem = useNameProblem(app.kind, null);
  const [importData, setImportData] = useState(false);

  const create = async (name: string, color: ProfileColor) => {
    try {
      const created = await api.createProfile({ appKind: app.kind, name, color, importDefaultData: importData });
      actions.success(join(t('toast.created'), created?.name ?? name));
      actions.closeNew();
      await actions.refreshProfiles();
    } catch (e) {
      actions.error(e);
    }
  };

  return (
    <ProfileFormDialog
      formId="new-profile-form"
      title={join(t('newProfileTitle'), app.displayName)}
      testId="new-profile-dialog"
      onClose={actions.closeNew}
      nameLabel={t('name')}
      hint={t('newProfileSubtitle')}
      nameProblem={nameProblem}
      placeholder={t('profileNamePlaceholder')}
      colorLabelId="new-color-label"
      initialName=""
      initialColor="orange"
      submitLabel={t('create')}
      canSubmit={(name) => name !== ''}
      onSubmit={create}
      fields={
        <>
          <label class="check-row">
            <input type="checkbox" checked={importData} onChange={(e) => setImportData(e.currentTarget.checked)} />
            <span>
              <span class="check-title">{t('importDefaultData')}</span>
              <span class="check-help">{t('importDefaultHelp')}</span>
            </span>
          </label>
          <p class="hint">
            <code class="path">{`Profiles/${app.kind}/<id>`}</code>
            {' · '}
            <code class="path">{isolationHint(app)}</code>
          </p>
        </>
      }
    />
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

export function EditProfileDialog({
  profile,
  running,
  wrappersSupported,
  onExport,
}: {
  profile: ProfileEntry;
  running: boolean;
  wrappersSupported: boolean;
  onExport?: () => void;
}) {
  const { t, tf, api, actions } = useApp();
  const nameProblem = useNameProblem(profile.appKind, profile.id);
  const [size, setSize] = useState<DataSizeReport | null>(null);
  const [sizeLoading, setSizeLoading] = useState(false);
  const [purging, setPurging] = useState(false);
  const alive = useRef(true);

  const loadSize = async () => {
    setSizeLoading(true);
    try {
      const report = await api.profileDataSize(profile.id);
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
      await api.purgeProfileCache(profile.id);
      await loadSize();
      actions.success(join(t('purgeCacheDoneSingle'), profile.name));
    } catch (e) {
      actions.error(e);
    } finally {
      if (alive.current) setPurging(false);
    }
  };

  const save = async (name: string, color: ProfileColor) => {
    const hadWrapper = profile.generatedAppPath !== null;
    const renamed = name !== profile.name;
    try {
      if (renamed) await api.renameProfile(profile.id, name);
      if (color !== profile.color) await api.updateProfileColor(profile.id, color);
      actions.success(t('toast.saved'));
      actions.closeEdit();
      await actions.refreshProfiles();
      if (renamed && hadWrapper) actions.info(t('renameWrapperRegenerated'));
    } catch (e) {
      actions.error(e);
    }
  };

  const purgeDisabled = purging || running || !size || size.purgeable === 0;
  return (
    <ProfileFormDialog
      formId="edit-profile-form"
      title={t('editProfile')}
      testId="edit-profile-dialog"
      onClose={actions.closeEdit}
      nameLabel={t('name')}
      nameProblem={nameProblem}
      initialName={profile.name}
      initialColor={profile.color}
      submitLabel={t('save')}
      canSubmit={(name, color) => name !== '' && (name !== profile.name || color !== profile.color)}
      onSubmit={save}
      fields={
        <>
          <p class="hint">
            {`${t('revealData')}: `}
            <code class="path">{profile.dataDir}</code>
          </p>
          {wrappersSupported && <p class="hint">{tf('launchersDescription')}</p>}
        </>
      }
    >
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
      {onExport && <BackupsSection profile={profile} running={running} onExport={onExport} />}
    </ProfileFormDialog>
  );
}
