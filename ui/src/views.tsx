import { memo } from 'preact/compat';
import { lookup } from './catalogue';
import { useApp, type Actions } from './context';
import * as I from './icons';
import { isCliKind, join } from './logic';
import type { AppDescriptor, InstalledApp, Preferences, ProfileEntry } from './types';

export const COLORS: Record<string, string> = {
  orange: '#ff741a',
  blue: '#1286ff',
  green: '#1f9d55',
  purple: '#8e5cf6',
  gray: '#6b7280',
};

interface MainProps {
  app: AppDescriptor;
  installedEntry: InstalledApp | null;
  installing: boolean;
  rows: ProfileEntry[];
  dragSource: string | null;
  dropTarget: string | null;
}

export function MainView(props: MainProps) {
  const { t, busy, actions, lang } = useApp();
  const wrappers = props.app.platformSupport.supportsWrappers;
  return (
    <div class="page">
      <Header app={props.app} />
      <main class="list" aria-label={t('profiles')}>
        <OfficialRow app={props.app} entry={props.installedEntry} installing={props.installing} />
        {props.rows.length === 0 ? (
          <div class="row row-empty">
            <div class="avatar avatar-muted" aria-hidden="true">
              <I.Plus size={20} />
            </div>
            <div class="row-main">
              <div class="row-title">{join(t('noProfiles'), props.app.displayName)}</div>
              <div class="row-sub">{t('noProfilesDetail')}</div>
            </div>
            <button type="button" class="btn btn-primary" onClick={actions.openNew}>
              <I.Plus size={16} />
              {t('noProfilesCTA')}
            </button>
          </div>
        ) : (
          <ul class="profile-list" aria-label={join(t('profiles'), props.app.displayName)}>
            {props.rows.map((p) => (
              <ProfileRow
                key={p.id}
                profile={p}
                busy={busy.has(p.id)}
                wrappersSupported={wrappers}
                draggable={true}
                dropTarget={props.dropTarget === p.id}
                dragging={props.dragSource === p.id}
                lang={lang}
                actions={actions}
              />
            ))}
          </ul>
        )}
      </main>
    </div>
  );
}

function Header({ app }: { app: AppDescriptor }) {
  const { t, shell, actions, isMac } = useApp();
  const mod = isMac ? '⌘' : 'Ctrl+';
  return (
    <header class="header">
      <div class="brand">
        <h1 class="brand-name">Lumenary</h1>
        <button type="button" class="icon-btn icon-btn-sm" aria-label={t('settings')} title={t('settings')} onClick={() => actions.openPanel('settings')}>
          <I.Gear size={16} />
        </button>
      </div>
      <nav class="pill switcher" aria-label={t('officialApp')}>
        {shell.apps.map((d) => (
          <button
            key={d.kind}
            type="button"
            class={`switch-btn${d.kind === app.kind ? ' selected' : ''}`}
            title={d.displayName}
            aria-label={d.displayName}
            aria-pressed={d.kind === app.kind}
            onClick={() => actions.selectKind(d.kind)}
          >
            <I.FamilyGlyph kind={d.kind} size={22} />
            {isCliKind(d.kind) && (
              <span class="cli-tag" aria-hidden="true" />
            )}
          </button>
        ))}
      </nav>
      <div class="pill tools">
        <button type="button" class="icon-btn" aria-label={t('openDiagnostics')} title={t('openDiagnostics')} onClick={() => actions.openPanel('diagnostics')}>
          <I.Wrench />
        </button>
        {app.platformSupport.supportsWrappers && (
          <button type="button" class="icon-btn" aria-label={t('revealWrappers')} title={t('revealWrappers')} onClick={() => void actions.revealPath(app.wrapperRoot)}>
            <I.Folder />
          </button>
        )}
        <button
          type="button"
          class="icon-btn"
          aria-label={t('refresh')}
          title={`${t('refresh')}  (${mod}R)`}
          onClick={() => {
            void actions.refreshAll();
            actions.info(t('refresh'));
          }}
        >
          <I.Refresh />
        </button>
        <button type="button" class="icon-btn" aria-label={t('openHistory')} title={t('openHistory')} onClick={() => actions.openPanel('history')}>
          <I.Clock />
        </button>
      </div>
      <button type="button" class="add-btn" aria-label={t('newProfile')} title={`${t('newProfile')}  (${mod}N)`} onClick={actions.openNew}>
        <I.Plus size={26} />
      </button>
    </header>
  );
}

function OfficialRow({ app, entry, installing }: { app: AppDescriptor; entry: InstalledApp | null; installing: boolean }) {
  const { t, busy, actions } = useApp();
  const canInstall = !entry && isCliKind(app.kind) && !!app.installCommand;
  return (
    <section class="row row-official" aria-label={app.officialName}>
      <div class="avatar avatar-glyph" aria-hidden="true">
        <I.FamilyGlyph kind={app.kind} size={28} />
      </div>
      <div class="row-main">
        <div class="row-title-line">
          <span class="row-title">{app.officialName}</span>
          {entry ? (
            <span class="badge badge-ok">{entry.version ? join(t('installed'), entry.version) : t('installed')}</span>
          ) : (
            <span class="badge badge-error">{installing ? t('installing') : t('officialAppMissing')}</span>
          )}
        </div>
        {entry ? (
          <div class="row-sub link mono" title={entry.appPath}>
            {entry.appPath}
          </div>
        ) : canInstall ? (
          <code class="row-sub code">{app.installCommand}</code>
        ) : (
          <div class="row-sub link" title={app.downloadUrl}>
            {app.downloadUrl}
          </div>
        )}
      </div>
      <button type="button" class="icon-btn icon-btn-row" aria-label={t('refresh')} title={t('refresh')} onClick={() => void actions.refreshInstalled()}>
        <I.Refresh size={16} />
      </button>
      <div class="row-actions always">
        {canInstall ? (
          <button type="button" class="btn btn-primary" title={app.installCommand ?? ''} disabled={installing} onClick={() => void actions.install()}>
            {installing ? <I.Spinner /> : <I.Download size={16} />}
            {installing ? t('installing') : t('installOneClick')}
          </button>
        ) : (
          <button
            type="button"
            class="btn btn-primary"
            disabled={!entry || busy.has(`official-${app.kind}`)}
            onClick={() => void actions.launchOfficial()}
          >
            <I.Play size={14} />
            {t('openOfficialApp')}
          </button>
        )}
        {canInstall && (
          <button type="button" class="icon-btn icon-btn-row" aria-label="copy install command" title="copy install command" onClick={() => void actions.copyInstallCommand()}>
            <I.Copy size={16} />
          </button>
        )}
        {!entry && (
          <button type="button" class="icon-btn icon-btn-row" aria-label="open download page" title={app.downloadUrl} onClick={() => void actions.openExternal(app.downloadUrl)}>
            <I.External size={16} />
          </button>
        )}
      </div>
    </section>
  );
}

interface RowProps {
  profile: ProfileEntry;
  busy: boolean;
  wrappersSupported: boolean;
  draggable: boolean;
  dropTarget: boolean;
  dragging: boolean;
  lang: Preferences['language'];
  actions: Actions;
}

// Redraws only when something the row shows changes, so a quiet poll draws nothing.
export function rowPropsEqual(a: RowProps, b: RowProps): boolean {
  const p = a.profile;
  const q = b.profile;
  return (
    p.id === q.id &&
    p.name === q.name &&
    p.color === q.color &&
    p.dataDir === q.dataDir &&
    p.generatedAppPath === q.generatedAppPath &&
    p.isRunning === q.isRunning &&
    a.busy === b.busy &&
    a.wrappersSupported === b.wrappersSupported &&
    a.draggable === b.draggable &&
    a.dropTarget === b.dropTarget &&
    a.dragging === b.dragging &&
    a.lang === b.lang &&
    a.actions === b.actions
  );
}

function ProfileRowView({ profile: p, busy, wrappersSupported, draggable, dropTarget, dragging, lang, actions }: RowProps) {
  const t = (key: Parameters<typeof lookup>[0]) => lookup(key, lang);
  const initial = Array.from(p.name.trim())[0]?.toUpperCase() ?? '?';
  const cls = ['row', 'profile-row', p.isRunning ? 'is-running' : '', dropTarget ? 'is-drop-target' : '', dragging ? 'is-dragging' : '']
    .filter(Boolean)
    .join(' ');
  return (
    <li
      class={cls}
      data-profile-id={p.id}
      draggable={draggable}
      onDragStart={(e) => {
        e.dataTransfer?.setData('text/plain', p.id);
        if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
        actions.dragStart(p.id);
      }}
      onDragOver={(e) => {
        if (actions.dragOver(p.id)) e.preventDefault();
      }}
      onDragLeave={() => actions.dragLeave(p.id)}
      onDrop={(e) => {
        e.preventDefault();
        void actions.drop(p.id);
      }}
      onDragEnd={() => actions.dragEnd()}
    >
      <button
        type="button"
        class="drag-handle"
        title={t('dragHandleHint')}
        aria-label={`${t('dragHandleHint')}: ${p.name}`}
        onKeyDown={(e) => {
          if (e.key === 'ArrowUp' || e.key === 'ArrowDown') {
            e.preventDefault();
            void actions.moveBy(p.id, e.key === 'ArrowUp' ? -1 : 1);
          }
        }}
      >
        <I.Grip />
      </button>
      <div class="avatar avatar-letter" style={{ color: COLORS[p.color] ?? COLORS.gray }} aria-hidden="true">
        {initial}
      </div>
      <button type="button" class="row-main name-block" onClick={() => actions.openEdit(p)}>
        <span class="sr-only">{`${t('edit')}: `}</span>
        <span class="row-title-line">
          <span class="row-title profile-name">{p.name}</span>
          <span class="pencil" aria-hidden="true">
            <I.Pencil size={14} />
          </span>
        </span>
        <span class="row-sub mono ellipsis" title={p.dataDir}>
          {p.dataDir}
        </span>
      </button>
      {p.isRunning ? (
        <span class="badge badge-running" role="status">
          <span class="pulse" aria-hidden="true" />
          {t('running')}
        </span>
      ) : (
        <span class="badge badge-stopped" role="status">
          {t('stopped')}
        </span>
      )}
      <div class="row-actions">
        {p.isRunning ? (
          <>
            <button type="button" class="btn btn-danger" disabled={busy} onClick={() => void actions.stop(p)}>
              <I.Square size={14} />
              {t('stop')}
            </button>
            <button type="button" class="icon-btn icon-btn-row" aria-label={t('restart')} title={t('restart')} disabled={busy} onClick={() => void actions.restart(p)}>
              <I.Rotate size={16} />
            </button>
          </>
        ) : (
          <button type="button" class="btn btn-primary" disabled={busy} onClick={() => void actions.launch(p)}>
            <I.Play size={14} />
            {t('launch')}
          </button>
        )}
        <button type="button" class="icon-btn icon-btn-row" aria-label={t('resetLogin')} title={t('resetLogin')} disabled={busy} onClick={() => void actions.clearLogin(p)}>
          <I.Key size={16} />
        </button>
        <button type="button" class="icon-btn icon-btn-row" aria-label={t('revealData')} title={t('revealData')} onClick={() => void actions.revealData(p)}>
          <I.Folder size={16} />
        </button>
        {wrappersSupported && (
          <button
            type="button"
            class="icon-btn icon-btn-row"
            aria-label={p.generatedAppPath ? t('revealApp') : t('generateApp')}
            title={p.generatedAppPath ? t('revealApp') : t('generateApp')}
            disabled={busy}
            onClick={() => void actions.wrapper(p)}
          >
            <I.Package size={16} />
          </button>
        )}
        <button type="button" class="icon-btn icon-btn-row danger" aria-label={t('delete')} title={t('delete')} disabled={busy} onClick={() => void actions.remove(p)}>
          <I.Trash size={16} />
        </button>
      </div>
    </li>
  );
}

export const ProfileRow = memo(ProfileRowView, rowPropsEqual);
