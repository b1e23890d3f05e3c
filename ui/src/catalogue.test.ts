import { describe, expect, it } from 'vitest';
import { LANGUAGES, catalogue, lookup } from './catalogue';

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
purgeCacheSkippedRunning autoPurgeOnStopTitle autoPurgeOnStopHelp renameWrapperRegenerated importBusy`.split(/\s+/);
const KEPT = `app.title app.subtitle showRunningOnly showAllProfiles revealOfficialApp revealDefaultData resetLoginConfirm
noRunningProfilesDetail officialClaude officialClaudeMissing requiresClaude notAffiliated lastLaunch never
wrapperNotGenerated removeProfileOnly removeProfileAndData tab.general tab.accounts tab.launchers tab.security
tab.diagnostics tab.about loginGuideTitle loginGuideClaude loginGuideCodex homeDisplayTitle homeDisplayDescription
skillsDescription defaultDataRoot accountsTitle accountsDescription wrappersDescription securityTitle securityBody
diagnosticsDescription selectedApp appPath appVersion aboutTitle aboutBody riskLow riskMedium riskHigh wrapper trayShowMain
trayQuit trayRecentProfiles copy copied yes no confirm importDone`.split(/\s+/);

describe('catalogue', () => {
  it('has exactly the 168 keys in every language, none empty', () => {
    const want = [...SHOWN, ...KEPT].sort();
    expect(SHOWN).toHaveLength(114);
    expect(want).toHaveLength(168);
    for (const { code } of LANGUAGES) {
      expect(Object.keys(catalogue[code]).sort(), code).toEqual(want);
      for (const key of want) expect(catalogue[code][key]?.trim(), `${code} ${key}`).toBeTruthy();
    }
  });

  it('uses the {count} placeholder only where its caller fills it in, and no other braces', () => {
    for (const { code } of LANGUAGES) {
      for (const [key, text] of Object.entries(catalogue[code])) {
        const holes = text!.match(/\{[^}]*\}/g) ?? [];
        expect(holes, `${code} ${key}`).toEqual(key === 'purgeCacheDoneBatch' ? ['{count}'] : []);
      }
    }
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
    ['openOfficialApp', 'Enable', '启用'],
    ['revealData', 'Data Folder', '数据目录'],
    ['toast.copyError', 'Action failed', '操作失败'],
    ['purgeCacheSkippedRunning', 'Skipped (running):', '跳过运行中的：'],
    ['renameWrapperRegenerated', 'Wrapper app was deleted after rename; it will be regenerated on next launch.', '重命名后包装应用已删除，下次启动会重新生成'],
  ])('%s reads as fixed', (key, en, zh) => {
    expect(lookup(key, 'en')).toBe(en);
    expect(lookup(key, 'zh')).toBe(zh);
  });
});
