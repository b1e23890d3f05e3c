// End-to-end: `lumenary serve` on a temporary home with the real core, driven through Debian's
// chromium. A fake folder chooser (zenity) and a fake terminal ($TERMINAL) stand in for the
// desktop; a fake `claude` stands in for the command-line tool and keeps running until stopped.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { artefactDir, axeScan, CHROMIUM, fail, launchBrowser, skip, steps, violations, watchConsole } from './support.mjs';

// Only a missing browser is a reason to skip: a program that is not there or whose serve verb
// is broken is a failure, never a skip.
if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (Debian package chromium)`);
const cli = process.env.LUMENARY_CLI;
if (!cli) fail('LUMENARY_CLI is not set: it names the lumenary program under test');
// The help must be the verb's own (it names the --port option): a program that answers with its
// general help has lost the verb.
const help = spawnSync(cli, ['serve', '--help'], { encoding: 'utf8', timeout: 20000 });
if (help.status !== 0 || !/--port/.test(`${help.stdout}${help.stderr}`))
  fail(`${cli} serve --help exited ${help.status ?? help.signal} without naming --port:\n${help.stdout}${help.stderr}${help.error ?? ''}`);

const home = mkdtempSync(join(tmpdir(), 'lumenary-e2e-'));
const bin = join(home, 'bin');
const work = join(home, 'work');
const calls = join(home, 'calls');
for (const d of [bin, work, calls]) mkdirSync(d, { recursive: true });
const script = (name, body) => {
  writeFileSync(join(bin, name), `#!/bin/bash\n${body}\n`);
  chmodSync(join(bin, name), 0o755);
};
// One file per call, so concurrent calls never mix their records.
script('zenity', `printf '%s\\n' "$@" > "${calls}/zenity.$$"\nprintf '%s\\n' '${work}'`);
script('lumenary-fake-terminal', `printf '%s\\n' "$@" > "${calls}/terminal.$$"\n[ "$1" = "-e" ] && shift\nexec "$@" </dev/null >/dev/null 2>&1`);
script('claude', `if [ "$1" = "--version" ]; then echo "9.9.9 (Claude Code)"; exit 0; fi\necho $$ > "${calls}/claude-pid.$$"\nexec -a "$0" sleep 600`);
// Revealing a folder must not open a file manager on the machine running the tests.
for (const tool of ['xdg-open']) script(tool, `printf '%s\\n' "$@" > "${calls}/${tool}.$$"`);

const env = {
  PATH: `${bin}:/usr/bin:/bin`,
  HOME: home,
  XDG_DATA_HOME: join(home, '.local/share'),
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_CACHE_HOME: join(home, '.cache'),
  TERMINAL: 'lumenary-fake-terminal',
  // The chooser only runs with a display; the fake never opens a window.
  DISPLAY: ':lumenary-test',
  LANG: 'C.UTF-8',
};

const server = spawn(cli, ['serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
// Whatever ends this run, the server does not outlive it.
process.on('exit', () => server.exitCode === null && server.kill('SIGKILL'));
const url = await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error('serve printed no address within 20 s')), 20000);
  const lines = createInterface({ input: server.stdout });
  lines.once('line', (line) => {
    clearTimeout(timer);
    resolve(line.trim());
  });
  server.once('exit', (code) => reject(new Error(`serve exited ${code} before printing its address`)));
});
if (!/^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{64}$/.test(url)) throw new Error(`unexpected serve line: ${url}`);
const origin = new URL(url).origin;
const token = new URL(url).hash.slice('#token='.length);

async function call(name, args = {}) {
  const r = await fetch(`${origin}/api/invoke/${name}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const text = await r.text();
  if (r.status !== 200) throw new Error(`${name}: ${r.status} ${text}`);
  return JSON.parse(text);
}

const dir = artefactDir('e2e');
const { context, close } = await launchBrowser({ locale: 'en-US', colorScheme: 'light' });
const page = context.pages()[0] ?? (await context.newPage());
const seen = [];
watchConsole(page, seen);
page.on('dialog', (d) => void d.accept());

const shot = (name) => page.screenshot({ path: join(dir, `${name}.png`), animations: 'disabled' });
const dialog = () => page.getByRole('dialog');
const rowOf = (name) => page.locator('li.profile-row', { has: page.locator('.profile-name', { hasText: new RegExp(`^${name}$`) }) });
const toast = () => page.locator('.toast-text');
const names = () => page.locator('li.profile-row .profile-name').allTextContents();
const byName = async (name) => (await call('list_profiles')).find((p) => p.name === name);

async function until(check, what, ms = 10000) {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function createProfile(name) {
  await page.getByRole('button', { name: 'New Profile' }).click();
  await dialog().getByPlaceholder('Work, Personal, Client').fill(name);
  await dialog().getByRole('button', { name: 'Create' }).click();
  await dialog().waitFor({ state: 'detached' });
  await rowOf(name).waitFor();
}

async function expectToast(pattern) {
  await page.waitForFunction(
    (source) => new RegExp(source).test(document.querySelector('.toast-text')?.textContent ?? ''),
    pattern.source,
    { timeout: 10000 },
  ).catch(async () => {
    const shown = await page.evaluate(() => window.__toasts);
    throw new Error(`no toast read ${pattern}; the toasts shown were ${JSON.stringify(shown)}`);
  });
}

// The storage view, then a profile exported from its edit dialog and imported again as a new one.
function storageAndArchiveSteps() {
  const archive = join(home, 'home-profile.tar.zst');
  return [
    ['the storage view lists profiles and the login backup, and passes the accessibility scan', async () => {
      await page.getByTestId('open-storage').click();
      await dialog().getByTestId('storage-profile').first().waitFor();
      await dialog().getByTestId('storage-backup').first().waitFor();
      const profilesShown = await dialog().getByTestId('storage-profile').count();
      if (profilesShown !== (await call('list_profiles')).length) throw new Error(`storage shows ${profilesShown} profiles`);
      await shot('dialog-storage');
      await axeScan(page, 'storage dialog');
      await dialog().getByTestId('storage-backup').first().getByRole('button', { name: 'Delete' }).click();
      await dialog().getByRole('alert').waitFor();
      await shot('dialog-storage-confirm');
      await dialog().getByRole('alert').getByRole('button', { name: 'Cancel' }).click();
      await dialog().getByRole('button', { name: 'Done' }).click();
      await dialog().waitFor({ state: 'detached' });
    }],
    ['export a profile from its edit dialog and import it as a new one', async () => {
      await rowOf('Home').getByRole('button', { name: 'Edit: Home' }).click();
      await dialog().getByTestId('backups-section').waitFor();
      await dialog().getByTestId('backups-section').getByRole('button', { name: 'Export' }).click();
      await page.getByTestId('export-dialog').waitFor();
      await dialog().getByRole('textbox').fill(archive);
      await shot('dialog-export');
      await axeScan(page, 'export dialog');
      await dialog().getByRole('button', { name: 'Export' }).click();
      await expectToast(/^Exported · /);
      if (!existsSync(archive)) throw new Error(`no archive at ${archive}`);
      await dialog().waitFor({ state: 'detached' });
      await page.getByTestId('open-import').click();
      await dialog().getByRole('textbox').fill(archive);
      await shot('dialog-import');
      await axeScan(page, 'import dialog');
      await dialog().getByRole('button', { name: 'Import' }).click();
      await expectToast(/^Imported · Home \(2\)$/);
      await rowOf('Home \\(2\\)').waitFor();
      if (!(await byName('Home (2)'))) throw new Error('imported profile not stored');
    }],
  ];
}

const passed = await steps(page, dir, [
  ['the page opens, takes the token out of the address and shows the first-run tour', async () => {
    // The core's own default language is Chinese; the test reads the English texts.
    await call('update_preferences', { preferences: { ...(await call('get_preferences')), language: 'en' } });
    await page.goto(url);
    await page.getByRole('heading', { name: 'Lumenary', exact: true }).waitFor();
    if (page.url().includes('token=')) throw new Error(`token left in the address: ${page.url()}`);
    await dialog().getByRole('heading', { name: 'Welcome to Lumenary' }).waitFor();
    await shot('dialog-tour');
    await axeScan(page, 'tour');
    await dialog().getByRole('button', { name: 'Skip' }).click();
    await dialog().waitFor({ state: 'detached' });
    if ((await call('get_preferences')).firstRunCompleted !== true) throw new Error('tour did not store firstRunCompleted');
  }],
  ['main view (empty) passes the accessibility scan', async () => {
    await page.getByRole('button', { name: 'Claude Code (CLI)' }).click();
    await page.getByText('No profiles yet · Claude Code (CLI)').waitFor();
    await axeScan(page, 'main view, empty');
  }],
  ['create two profiles through the dialog', async () => {
    await page.getByRole('button', { name: 'New Profile' }).click();
    await dialog().getByPlaceholder('Work, Personal, Client').fill('Work');
    await shot('dialog-new-profile');
    await axeScan(page, 'new-profile dialog');
    await dialog().getByRole('button', { name: 'Create' }).click();
    await dialog().waitFor({ state: 'detached' });
    await expectToast(/^Created · Work$/);
    await createProfile('Home');
    const listed = await call('list_profiles');
    if (listed.map((p) => `${p.appKind}:${p.name}`).join() !== 'claude-cli:Work,claude-cli:Home') throw new Error(JSON.stringify(listed));
  }],
  ['rename a profile through the edit dialog', async () => {
    await rowOf('Work').getByRole('button', { name: 'Edit: Work' }).click();
    await dialog().getByText('Total').waitFor();
    await page.waitForFunction(() => !document.querySelector('.tile-value')?.textContent?.includes('…'));
    await shot('dialog-edit-profile');
    await axeScan(page, 'edit dialog');
    await dialog().getByRole('textbox').fill('Office');
    await dialog().getByRole('button', { name: 'Save' }).click();
    await dialog().waitFor({ state: 'detached' });
    await rowOf('Office').waitFor();
    if (!(await byName('Office'))) throw new Error('rename not stored');
  }],
  ['reorder two rows by dragging', async () => {
    if ((await names()).join() !== 'Office,Home') throw new Error(`before: ${await names()}`);
    await rowOf('Home').dragTo(rowOf('Office'));
    await page.waitForFunction(() => [...document.querySelectorAll('li.profile-row .profile-name')].map((e) => e.textContent).join() === 'Home,Office');
    await until(async () => (await call('list_profiles')).map((p) => p.name).join() === 'Home,Office', 'stored order Home,Office');
  }],
  ['main view screenshots, light and dark, wide and narrow; accessibility of the filled view', async () => {
    await axeScan(page, 'main view');
    // No row under the pointer, so no row shows its hover actions.
    await page.mouse.move(1, 1);
    for (const [w, h] of [[1280, 820], [1080, 720]]) {
      await page.setViewportSize({ width: w, height: h });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        // The screenshot finishes transitions itself; it only has to wait for the scheme to apply.
        await page.waitForFunction((s) => matchMedia(`(prefers-color-scheme: ${s})`).matches, scheme);
        await shot(`main-${scheme}-${w}x${h}`);
        if (scheme === 'dark') await axeScan(page, `main view dark ${w}x${h}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1280, height: 820 });
  }],
  ['launch the command-line profile: folder chooser, terminal, running within one poll', async () => {
    await rowOf('Office').hover();
    await rowOf('Office').getByRole('button', { name: 'Launch' }).click();
    await expectToast(/^Launched · Office/);
    await rowOf('Office').getByText('Running').waitFor({ timeout: 4000 + 2000 });
    const office = await byName('Office');
    if (!office.isRunning) throw new Error('core does not see it running');
    const recorded = readdirSync(calls);
    if (!recorded.some((f) => f.startsWith('zenity.'))) throw new Error('folder chooser not asked');
    if (!recorded.some((f) => f.startsWith('terminal.'))) throw new Error('terminal not used');
    if ((await call('get_preferences')).lastLaunchedProfileId !== office.id) throw new Error('last launched profile not stored');
  }],
  ['stop it', async () => {
    await rowOf('Office').hover();
    await rowOf('Office').getByRole('button', { name: 'Stop' }).click();
    await expectToast(/^(Stopped · \d+|Office · Stopped)$/);
    await rowOf('Office').getByText('Stopped').waitFor({ timeout: 6000 });
  }],
  ['rename a profile that has a wrapper app shows the wrapper notice', async () => {
    const office = await byName('Office');
    if (!office.generatedAppPath) return console.log('# no wrapper app was written on launch; notice not checked');
    await rowOf('Office').getByRole('button', { name: 'Edit: Office' }).click();
    await dialog().getByRole('textbox').fill('Office 2');
    await dialog().getByRole('button', { name: 'Save' }).click();
    await expectToast(/^Wrapper app was deleted after rename; it will be regenerated on next launch\.$/);
    await rowOf('Office 2').waitFor();
    await rowOf('Office 2').getByRole('button', { name: 'Edit: Office 2' }).click();
    await dialog().getByRole('textbox').fill('Office');
    await dialog().getByRole('button', { name: 'Save' }).click();
    await rowOf('Office').waitFor();
  }],
  ['switch the language to Japanese and back', async () => {
    await page.getByRole('button', { name: 'Settings' }).first().click();
    await dialog().getByRole('button', { name: '日本語' }).click();
    await dialog().getByRole('heading', { name: '設定' }).waitFor();
    await page.waitForFunction(() => document.documentElement.lang === 'ja');
    await shot('dialog-settings-ja');
    if ((await call('get_preferences')).language !== 'ja') throw new Error('language not stored');
    await dialog().getByRole('button', { name: 'English' }).click();
    await dialog().getByRole('heading', { name: 'Settings' }).waitFor();
    await dialog().getByText('Storage Location · v').waitFor();
    await shot('dialog-settings');
    await axeScan(page, 'settings dialog');
    await dialog().getByRole('button', { name: 'Done' }).click();
    await dialog().waitFor({ state: 'detached' });
  }],
  ['diagnostics dialog', async () => {
    await page.getByRole('button', { name: 'Diagnostics' }).click();
    await dialog().getByText('Claude Code (CLI)').waitFor();
    await shot('dialog-diagnostics');
    await axeScan(page, 'diagnostics dialog');
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  }],
  ['clear a login', async () => {
    await rowOf('Office').hover();
    await rowOf('Office').getByRole('button', { name: 'Clear Login' }).click();
    await expectToast(/^Saved · /);
    const text = await toast().textContent();
    const backup = text.slice('Saved · '.length);
    if (backup !== 'Office' && !existsSync(backup)) throw new Error(`backup ${backup} does not exist`);
  }],
  ['the history shows what was done', async () => {
    await page.getByRole('button', { name: 'History' }).click();
    const list = dialog().getByRole('list', { name: 'History' });
    await list.waitFor();
    const text = await list.textContent();
    for (const want of ['created Claude Code (CLI) profile', 'renamed from Work', 'launched', 'stopped', 'Clear Login']) {
      if (!text.includes(want)) throw new Error(`history lacks "${want}": ${text}`);
    }
    await shot('dialog-history');
    await axeScan(page, 'history dialog');
    await dialog().getByRole('button', { name: 'Done' }).click();
  }],
  ...storageAndArchiveSteps(),
  ['no content-security-policy violation and no script error', async () => {
    const all = [...(await violations(page)), ...seen];
    if (all.length) throw new Error(all.join('\n'));
  }],
]);

await close();
server.kill('SIGTERM');
const code = await new Promise((r) => {
  const late = setTimeout(() => {
    server.kill('SIGKILL');
    r('no exit within 15 s of SIGTERM');
  }, 15000);
  server.once('exit', (c, s) => {
    clearTimeout(late);
    r(c ?? s);
  });
});
// Whatever the fake tool left behind, by the ids it wrote down.
for (const f of readdirSync(calls).filter((f) => f.startsWith('claude-pid.'))) {
  try {
    process.kill(Number(f.slice('claude-pid.'.length)), 'SIGTERM');
  } catch {
    // already gone
  }
}
rmSync(home, { recursive: true, force: true });
console.log(`screenshots in ${dir}`);
if (code !== 0) console.log(`serve exited ${code} after SIGTERM`);
process.exit(passed && code === 0 ? 0 : 1);
