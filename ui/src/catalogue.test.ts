import { describe, expect, it } from 'vitest';
import { LANGUAGES, catalogue, fill, flavoured, lookup } from './catalogue';

// The keys every language must carry: those the views show, then those kept for other uses.
const SHOWN = `settings back refresh openDiagnostics openHistory newProfile launch selectLaunchDirectoryPrompt stop restart
generateApp revealApp openOfficialApp revealWrappers revealData delete edit editProfile save later resetLogin resetLoginTitle
resetLoginMessage running stopped profiles noProfiles noProfilesDetail noProfilesCTA noRunningProfiles officialApp
officialAppMissing deleteProfileTitle deleteProfileMessage cancel create newProfileTitle newProfileSubtitle
profileNamePlaceholder color importDefaultData importDefaultHelp languageTitle languageDescription themeTitle
themeDescription theme.light theme.dark theme.system skillsTitle profilesRoot wrappersRoot launchersTitle
launchersDescription generateAllWrappers diagnosticsTitle installed missing installing installOneClick data status
tour.title tour.step1Title tour.step1Body tour.step2Title tour.step2Body tour.step3Title tour.step3Body tour.skip tour.next
tour.done toast.launched toast.stopped toast.restarted toast.created toast.deleted toast.saved toast.wrapperGenerated
toast.copyError toast.launchFailed updateCheck updateChecking updateAvailable updateUpToDate updateDownload updateRestart updateError
shortcutsTitle shortcutsDescription shortcutToggleApp shortcutLaunchLast enableGlobalShortcuts dragHandleHint historyTitle
historyEmpty historyClear done storageTitle storageTotal storagePurgeable purgeCache purgeCacheBusy purgeAllCaches
purgeCacheDescription purgeCacheRunningBlock purgeCacheDoneSingle purgeCacheDoneBatch purgeCacheDoneNone
purgeCacheSkippedRunning autoPurgeOnStopTitle autoPurgeOnStopHelp renameWrapperRegenerated importBusy
name duplicateName confirm.deleteTitle confirm.resetTitle toast.stoppedCount toast.loginCleared toast.backupIn
generatingWrapper generateProgress generateDone generateFailed updateDownloading updateCurrent updateUnavailable
purgeCacheSkipped skip.running skip.outside folderTitle folderLabel folderHelp sessionEndedTitle sessionEnded
filterPlaceholder filterNoMatch countProfiles countRunning copyTerminalCommand launchersTitle.linux
launchersDescription.linux wrappersDescription.linux tour.step3Title.linux tour.step3Body.linux
toast.wrapperGenerated.linux generateApp.linux revealWrappers.linux wrappersRoot.linux shortcutsUnavailable err.notFound err.emptyName err.duplicate err.nameTooLong err.appMissing
err.cliMissing err.wrappersUnsupported err.io err.notAFolder err.refused err.noChooser err.updateDownload
err.updateSignature err.updateBusy dataStorage
dataStorageTitle dataStorageTotal dataStoragePurgeable dataStorageBackups dataStorageEmpty dataOrphan dataConfirmPurge
dataConfirmDeleteBackup dataConfirmRestore dataConfirm dataExport dataExportTitle dataExportPath dataExportIncludeData
dataExportDone dataImport dataImportTitle dataImportPath dataImportDone dataProgress dataCancel dataBackups dataBackupsEmpty
dataRestore dataRestored diagAlsoUsingFolder diagLastStartErrors diagNotes`.split(/\s+/);
const KEPT = `app.title app.subtitle showRunningOnly showAllProfiles revealOfficialApp revealDefaultData resetLoginConfirm
noRunningProfilesDetail officialClaude officialClaudeMissing requiresClaude notAffiliated lastLaunch never
wrapperNotGenerated removeProfileOnly removeProfileAndData tab.general tab.accounts tab.launchers tab.security
tab.diagnostics tab.about loginGuideTitle loginGuideClaude loginGuideCodex homeDisplayTitle homeDisplayDescription
skillsDescription defaultDataRoot accountsTitle accountsDescription wrappersDescription securityTitle securityBody
diagnosticsDescription selectedApp appPath appVersion aboutTitle aboutBody riskLow riskMedium riskHigh wrapper trayShowMain
trayQuit trayRecentProfiles copy copied yes no confirm importDone`.split(/\s+/);

describe('catalogue', () => {
  it('has exactly the listed keys in every language, none empty', () => {
    const want = [...SHOWN, ...KEPT].sort();
    expect(new Set(want).size).toBe(want.length);
    for (const { code } of LANGUAGES) {
      expect(Object.keys(catalogue[code]).sort(), code).toEqual(want);
      for (const key of want) expect(catalogue[code][key]?.trim(), `${code} ${key}`).toBeTruthy();
    }
  });

  it('uses placeholders only where their callers fill them in, and no other braces', () => {
    const HOLES: Record<string, string[]> = {
      purgeCacheDoneBatch: ['{count}'],
      duplicateName: ['{name}'],
      'confirm.deleteTitle': ['{name}'],
      'confirm.resetTitle': ['{name}'],
      'toast.stoppedCount': ['{count}'],
      generateProgress: ['{count}', '{total}'],
      generateDone: ['{count}'],
      countProfiles: ['{count}'],
      countRunning: ['{count}'],
    };
    for (const { code } of LANGUAGES) {
      for (const [key, text] of Object.entries(catalogue[code])) {
        const holes = (text!.match(/\{[^}]*\}/g) ?? []).sort();
        expect(holes, `${code} ${key}`).toEqual(HOLES[key] ?? []);
      }
    }
    expect(fill(lookup('generateProgress', 'en'), { count: 2, total: 5 })).toBe('Generating 2 of 5');
    expect(fill('{name} {other}', { name: 'A' })).toBe('A {other}');
    expect(lookup('purgeCacheDoneBatch', 'en').replace('{count}', '3')).toBe('Purged 3 profile(s), freed');
  });

  it('writes Japanese and Chinese texts that are not English left in place', () => {
    const sameEverywhere = new Set(['app.title', 'tour.title']);
    let copied = 0;
    for (const key of [...SHOWN, ...KEPT]) {
      if (sameEverywhere.has(key)) continue;
      if (catalogue.ja[key] === catalogue.en[key] || catalogue.zh[key] === catalogue.en[key]) copied += 1;
    }
    expect(copied).toBe(0);
    expect(/[\u3040-\u30ff]/.test(`${catalogue.ja.launch}${catalogue.ja.importBusy}`)).toBe(true);
  });

  it('falls back to Chinese, then to the key', () => {
    expect(lookup('launch', 'fr')).toBe(catalogue.zh.launch);
    expect(lookup('launch')).toBe('启动');
    expect(lookup('no.such.key', 'en')).toBe('no.such.key');
    expect(lookup('toString', 'en')).toBe('toString');
    expect(lookup('launch', '__proto__')).toBe('启动');
  });

  it.each([
    ['openOfficialApp', 'Open without a profile', '不使用配置直接打开'],
    ['revealData', 'Data Folder', '数据目录'],
    ['toast.copyError', 'Action failed', '操作失败'],
    ['purgeCacheSkippedRunning', 'Skipped (running):', '跳过运行中的：'],
    ['renameWrapperRegenerated', 'Wrapper app was deleted after rename; it will be regenerated on next launch.', '重命名后包装应用已删除，下次启动会重新生成'],
  ])('%s reads as fixed', (key, en, zh) => {
    expect(lookup(key, 'en')).toBe(en);
    expect(lookup(key, 'zh')).toBe(zh);
  });
});

describe('platform flavours', () => {
  const FLAVOURED = ['launchersTitle', 'launchersDescription', 'wrappersDescription', 'tour.step3Title', 'tour.step3Body', 'toast.wrapperGenerated', 'generateApp', 'revealWrappers', 'wrappersRoot'] as const;

  it.each(LANGUAGES.map((l) => l.code))('macOS keeps its texts and Linux speaks of the app menu, in %s', (code) => {
    const menu = { zh: '应用菜单', en: 'app menu', ja: 'アプリメニュー' }[code];
    for (const key of FLAVOURED) {
      expect(lookup(flavoured(key, 'macos'), code)).toBe(catalogue[code][key]);
      const linux = lookup(flavoured(key, 'linux'), code);
      expect(linux, `${code} ${key}`).not.toBe(catalogue[code][key]);
      expect(linux, `${code} ${key}`).not.toMatch(/Dock|\.app\b/);
    }
    for (const key of ['launchersDescription', 'tour.step3Body', 'wrappersDescription'] as const)
      expect(lookup(flavoured(key, 'linux'), code)).toContain(menu);
  });

  it('leaves the macOS texts exactly as they were', () => {
    expect(lookup(flavoured('launchersDescription', 'macos'), 'en')).toBe('Generate or repair Dock-ready wrapper apps for the selected app.');
    expect(lookup(flavoured('tour.step3Body', 'macos'), 'zh')).toBe('把配置生成为独立 .app，可拖入 Dock 一键启动。');
    expect(lookup(flavoured('launch', 'linux'), 'en')).toBe('Launch');
  });
});
