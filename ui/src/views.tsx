import { memo } from 'preact/compat';
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { fill, flavoured, lookup, type MessageKey } from './catalogue';
import { useApp, type Actions } from './context';
import * as I from './icons';
import { filterRows, isCliKind, join, terminalCommand } from './logic';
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
  // The Storage and Import buttons, kept in the header's toolbar.
  tools?: ComponentChildren;
}

export function MainView(props: MainProps) {
  const { t, busy, actions, lang, shell } = useApp();
  const wrappers = props.app.platformSupport.supportsWrappers;
  const [filter, setFilter] = useState('');
  const [runningOnly, setRunningOnly] = useState(false);
  const filterBox = useRef<HTMLInputElement>(null);
  const shown = filterRows(props.rows, filter, runningOnly);
  const cli = isCliKind(props.app.kind);

  // Ctrl+F (⌘F) or "/" outside a field goes to the filter box.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const inField = e.target instanceof HTMLElement && /^(INPUT|TEXTAREA|SELECT)$/.test(e.target.tagName);
      const find = (e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'f';
      if (!find && !(e.key === '/' && !inField && !e.ctrlKey && !e.metaKey)) return;
      if (document.querySelector('[role="dialog"]')) return;
      e.preventDefault();
      filterBox.current?.focus();
      filterBox.current?.select();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div class="page">
      <div class="top">
        <Header app={props.app} />
        {props.rows.length > 0 && (
          <div class="toolbar" role="search">
            <input
              ref={filterBox}
              class="input filter"
              type="search"
              value={filter}
              placeholder={t('filterPlaceholder')}
              aria-label={t('filterPlaceholder')}
              onInput={(e) => setFilter(e.currentTarget.value)}
              onKeyDown={(e) => {
                if (e.key === 'Escape' && filter !== '') {
                  e.stopPropagation();
                  setFilter('');
                }
              }}
            />
            <label class="toggle">
              <input type="checkbox" checked={runningOnly} onChange={(e) => setRunningOnly(e.currentTarget.checked)} />
              <span>{t('showRunningOnly')}</span>
            </label>
            <span class="toolbar-count" aria-live="polite">
              {`${shown.length} / ${props.rows.length}`}
            </span>
            {props.tools}
          </div>
        )}
        {props.rows.length === 0 && props.tools && <div class="toolbar toolbar-tools-only">{props.tools}</div>}
      </div>
      <main class="list" aria-label={t('profiles')}>
        <OfficialRow app={props.app} entry={props.installedEntry} installing={props.installing} />
        {props.rows.length === 0 ? (
          <div class="row row-empty">
            <div class="avatar avatar-muted" aria-hidden="true">
              <I.Plus size={20} />
            </div>
            <div class="row-main">
              <div class="row-title" title={join(t('noProfiles'), props.app.displayName)}>
                {join(t('noProfiles'), props.app.displayName)}
              </div>
              <div class="row-sub wrap">{t('noProfilesDetail')}</div>
            </div>
            <button type="button" class="btn btn-primary" onClick={actions.openNew}>
              <I.Plus size={16} />
              {t('noProfilesCTA')}
            </button>
          </div>
        ) : shown.length === 0 ? (
          <p class="no-match" role="status">
            {runningOnly && filter.trim() === '' ? t('noRunningProfiles') : t('filterNoMatch')}
          </p>
        ) : (
          <ul class="profile-list" aria-label={join(t('profiles'), props.app.displayName)} onKeyDown={moveAcrossRows}>
            {shown.map((p) => (
              <ProfileRow
                key={p.id}
                profile={p}
                busy={busy.has(p.id)}
                wrappersSupported={wrappers}
                platform={shell.platform}
                cli={cli}
                draggable={filter.trim() === '' && !runningOnly}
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

// The row's controls in order; only the one last used keeps a tab stop, so a long list is one
// tab stop per row and the arrow keys move within and across rows.
const CONTROLS = 'button:not([disabled])';
function moveAcrossRows(e: KeyboardEvent) {
  const target = e.target as HTMLElement;
  const row = target.closest('li.profile-row');
  if (!row) return;
  // On the handle the up and down keys move the row itself.
  if (target.classList.contains('drag-handle') && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) return;
  const controls = (r: Element) => [...r.querySelectorAll<HTMLButtonElement>(CONTROLS)];
  const own = controls(row);
  const at = own.indexOf(target as HTMLButtonElement);
  if (at < 0) return;
  let next: HTMLElement | undefined;
  if (e.key === 'ArrowRight' || e.key === 'ArrowLeft') {
    next = own[Math.max(0, Math.min(own.length - 1, at + (e.key === 'ArrowRight' ? 1 : -1)))];
  } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    const sibling = e.key === 'ArrowDown' ? row.nextElementSibling : row.previousElementSibling;
    if (sibling) {
      const theirs = controls(sibling);
      next = theirs[Math.min(at, theirs.length - 1)];
    }
  } else if (e.key === 'Home' || e.key === 'End') {
    next = e.key === 'Home' ? own[0] : own[own.length - 1];
  }
  if (!next) return;
  e.preventDefault();
  focusControl(next);
}

// Moves the row's single tab stop to el and focuses it.
export function focusControl(el: HTMLElement) {
  const row = el.closest('li.profile-row');
  row?.querySelectorAll<HTMLElement>(CONTROLS).forEach((b) => (b.tabIndex = b === el ? 0 : -1));
  el.focus();
}

function Header({ app }: { app: AppDescriptor }) {
  const { t, tf, shell, actions, isMac } = useApp();
  const mod = isMac ? '⌘' : 'Ctrl+';
  const all = actions.profiles();
  return (
    <header class="header">
      <div class="brand">
        <h1 class="brand-name">Lumenary</h1>
        <button type="button" class="icon-btn icon-btn-sm" aria-label={t('settings')} title={t('settings')} onClick={() => actions.openPanel('settings')}>
          <I.Gear size={16} />
        </button>
      </div>
      <nav class="pill switcher" aria-label={t('officialApp')}>
        {shell.apps.map((d) => {
          const ofKind = all.filter((p) => p.appKind === d.kind);
          const running = ofKind.filter((p) => p.isRunning).length;
          const counts = [fill(t('countProfiles'), { count: ofKind.length }), ...(running ? [fill(t('countRunning'), { count: running })] : [])];
          return (
            <button
              key={d.kind}
              type="button"
              class={`switch-btn${d.kind === app.kind ? ' selected' : ''}`}
              title={join(d.displayName, ...counts)}
              aria-label={d.displayName}
              aria-pressed={d.kind === app.kind}
              onClick={() => actions.selectKind(d.kind)}
            >
              <I.FamilyGlyph kind={d.kind} size={22} />
              {isCliKind(d.kind) && <span class="cli-tag" aria-hidden="true" />}
              {ofKind.length > 0 && (
                // Drawn by the style sheet: the button's name is the kind's alone, the count is in its tooltip.
                <span class={`kind-count${running ? ' has-running' : ''}`} data-count={ofKind.length} aria-hidden="true" />
              )}
            </button>
          );
        })}
      </nav>
      <div class="pill tools">
        <button type="button" class="icon-btn" aria-label={t('openDiagnostics')} title={t('openDiagnostics')} onClick={() => actions.openPanel('diagnostics')}>
          <I.Wrench />
        </button>
        {app.platformSupport.supportsWrappers && (
          <button type="button" class="icon-btn" aria-label={tf('revealWrappers')} title={tf('revealWrappers')} onClick={() => void actions.revealPath(app.wrapperRoot)}>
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
  platform: string | undefined;
  cli: boolean;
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
    p.lastLaunchedAt === q.lastLaunchedAt &&
    a.busy === b.busy &&
    a.wrappersSupported === b.wrappersSupported &&
    a.platform === b.platform &&
    a.cli === b.cli &&
    a.draggable === b.draggable &&
    a.dropTarget === b.dropTarget &&
    a.dragging === b.dragging &&
    a.lang === b.lang &&
    a.actions === b.actions
  );
}

const LOCALES: Record<string, string> = { zh: 'zh-CN', en: 'en-GB', ja: 'ja-JP' };

function lastLaunchText(at: string | null, lang: string): string {
  if (!at) return lookup('never', lang);
  const date = new Date(at);
  if (Number.isNaN(date.getTime())) return at;
  try {
    return new Intl.DateTimeFormat(LOCALES[lang], { dateStyle: 'medium', timeStyle: 'short' }).format(date);
  } catch {
    return at;
  }
}

function ProfileRowView({ profile: p, busy, wrappersSupported, platform, cli, draggable, dropTarget, dragging, lang, actions }: RowProps) {
  const t = (key: Parameters<typeof lookup>[0]) => lookup(key, lang);
  const tf = (key: MessageKey) => lookup(flavoured(key, platform), lang);
  const initial = Array.from(p.name.trim())[0]?.toUpperCase() ?? '?';
  const cls = ['row', 'profile-row', p.isRunning ? 'is-running' : '', dropTarget ? 'is-drop-target' : '', dragging ? 'is-dragging' : '']
    .filter(Boolean)
    .join(' ');
  const when = `${t('lastLaunch')}${lang === 'en' ? ': ' : '：'}${lastLaunchText(p.lastLaunchedAt, lang)}`;
  const rowRef = useRef<HTMLLIElement>(null);
  // Runs while the row is still in the document, whichever refresh removes it.
  useLayoutEffect(() => () => handFocusOn(rowRef.current), []);
  return (
    <li
      ref={rowRef}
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
        tabIndex={-1}
        title={t('dragHandleHint')}
        aria-label={`${t('dragHandleHint')}: ${p.name}`}
        disabled={!draggable}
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
      <button type="button" class="row-main name-block" title={`${p.name}\n${p.dataDir}`} onClick={() => actions.openEdit(p)}>
        <span class="sr-only">{`${t('edit')}: `}</span>
        <span class="row-title-line">
          <span class="row-title profile-name">{p.name}</span>
          <span class="pencil" aria-hidden="true">
            <I.Pencil size={14} />
          </span>
        </span>
        <span class="row-sub ellipsis">{when}</span>
      </button>
      <span class={`badge ${p.isRunning ? 'badge-running' : 'badge-stopped'}`} role="status">
        {p.isRunning && <span class="pulse" aria-hidden="true" />}
        {p.isRunning ? t('running') : t('stopped')}
      </span>
      <div class="row-actions">
        {/* One element for Launch and Stop, so the focus stays on it when it changes. */}
        <button
          type="button"
          tabIndex={-1}
          class={`btn btn-main ${p.isRunning ? 'btn-danger' : 'btn-primary'}`}
          aria-disabled={busy}
          onClick={() => !busy && void (p.isRunning ? actions.stop(p) : actions.launch(p))}
        >
          {p.isRunning ? <I.Square size={14} /> : <I.Play size={14} />}
          {p.isRunning ? t('stop') : t('launch')}
        </button>
        <span class="row-extra">
          {p.isRunning && (
            <button type="button" tabIndex={-1} class="icon-btn icon-btn-row" aria-label={t('restart')} title={t('restart')} aria-disabled={busy} onClick={() => !busy && void actions.restart(p)}>
              <I.Rotate size={16} />
            </button>
          )}
          {cli && (
            <button
              type="button"
              tabIndex={-1}
              class="icon-btn icon-btn-row"
              aria-label={t('copyTerminalCommand')}
              title={`${t('copyTerminalCommand')}: ${terminalCommand(p.name)}`}
              onClick={() => void actions.copyTerminalCommand(p)}
            >
              <I.Copy size={16} />
            </button>
          )}
          <button type="button" tabIndex={-1} class="icon-btn icon-btn-row" aria-label={t('resetLogin')} title={t('resetLogin')} aria-disabled={busy} onClick={() => !busy && void actions.clearLogin(p)}>
            <I.Key size={16} />
          </button>
          <button type="button" tabIndex={-1} class="icon-btn icon-btn-row" aria-label={t('revealData')} title={`${t('revealData')}: ${p.dataDir}`} onClick={() => void actions.revealData(p)}>
            <I.Folder size={16} />
          </button>
          {wrappersSupported && (
            <button
              type="button"
              tabIndex={-1}
              class="icon-btn icon-btn-row"
              aria-label={p.generatedAppPath ? t('revealApp') : tf('generateApp')}
              title={p.generatedAppPath ? t('revealApp') : tf('generateApp')}
              aria-disabled={busy}
              onClick={() => !busy && void actions.wrapper(p)}
            >
              <I.Package size={16} />
            </button>
          )}
          <button type="button" tabIndex={-1} class="icon-btn icon-btn-row danger" aria-label={t('delete')} title={t('delete')} aria-disabled={busy} onClick={() => !busy && void actions.remove(p)}>
            <I.Trash size={16} />
          </button>
        </span>
      </div>
    </li>
  );
}

export const ProfileRow = memo(ProfileRowView, rowPropsEqual);

// A row that goes away with the focus inside (deleted, from this page or elsewhere) hands it to the
// row that takes its place, so the keyboard never falls back to the top of the page.
function handFocusOn(row: HTMLElement | null) {
  if (!row || !row.contains(document.activeElement)) return;
  const neighbour = row.nextElementSibling ?? row.previousElementSibling;
  const target = neighbour?.querySelector<HTMLElement>('.name-block');
  if (target) focusControl(target);
  else document.querySelector<HTMLElement>('.add-btn')?.focus();
}
