// End-to-end: `lumenary serve` on a temporary home with the real core, driven through Debian's
// chromium. A fake folder chooser (zenity) and a fake terminal ($TERMINAL) stand in for the
// desktop; a fake `claude` stands in for the command-line tool and keeps running until stopped.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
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
// Every confirmation is the page's own: a browser dialog is a failure.
const browserDialogs = [];
page.on('dialog', (d) => {
  browserDialogs.push(d.message());
  void d.dismiss();
});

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
  await dialog().getByLabel('Name', { exact: true }).fill(name);
  await dialog().getByRole('button', { name: 'Create' }).click();
  await dialog().waitFor({ state: 'detached' });
  await rowOf(name).waitFor();
}

// Presses Tab until the focused element matches, as a keyboard user would.
async function tabTo(check, what, limit = 40) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate(check)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`${what} not reached within ${limit} tabs`);
}
const focused = () => page.evaluate(() => {
  const el = document.activeElement;
  return `${el?.closest('li')?.querySelector('.profile-name')?.textContent ?? ''}|${el?.textContent ?? el?.tagName}`;
});

async function screens(name, sizes = [[1080, 720], [800, 720]]) {
  await page.mouse.move(1, 1);
  for (const [w, h] of sizes) {
    await page.setViewportSize({ width: w, height: h });
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => matchMedia(`(prefers-color-scheme: ${s})`).matches, scheme);
      await shot(`${name}-${scheme}-${w}x${h}`);
      // Nothing of the page is cut off at the right: its width fits the window.
      const over = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      if (over > 0) throw new Error(`${name} at ${w} px is ${over} px wider than the window`);
      const add = await page.getByRole('button', { name: 'New Profile' }).boundingBox();
      if (!add || add.x + add.width > w) throw new Error(`the add button is cut off at ${w} px`);
      await axeScan(page, `${name} ${scheme} ${w}x${h}`);
    }
  }
  await page.emulateMedia({ colorScheme: 'light' });
  await page.setViewportSize({ width: 1280, height: 820 });
}

// The contrast of each app glyph against the switcher behind it, in the theme shown now.
async function glyphContrast() {
  return page.evaluate(() => {
    const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = (c) => {
      const [r, g, b] = c.map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const ratio = (a, b) => {
      const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const behind = rgb(getComputedStyle(document.querySelector('.switcher')).backgroundColor);
    return ['.glyph-claude', '.glyph-codex'].map((sel) => [sel, ratio(rgb(getComputedStyle(document.querySelector(sel)).fill), behind)]);
  });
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
  ['a fresh home in an English browser reads English; the token leaves the address; the tour shows', async () => {
    // The core answers its defaults, Chinese included, until settings are stored.
    if ((await call('preferences_stored')).stored !== false) throw new Error('a fresh home has stored settings');
    if ((await call('get_preferences')).language !== 'zh') throw new Error('the core default language changed');
    await page.goto(url);
    await page.getByRole('heading', { name: 'Lumenary', exact: true }).waitFor();
    if (page.url().includes('token=')) throw new Error(`token left in the address: ${page.url()}`);
    await dialog().getByRole('heading', { name: 'Welcome to Lumenary' }).waitFor();
    await shot('dialog-tour');
    await axeScan(page, 'tour');
    await dialog().getByRole('button', { name: 'Skip' }).click();
    await dialog().waitFor({ state: 'detached' });
    // The dialog closes at once; the page stores the settings after.
    await until(async () => (await call('get_preferences')).firstRunCompleted === true, 'the tour stored firstRunCompleted');
    const stored = await call('get_preferences');
    if (stored.language !== 'en') throw new Error(`the first stored settings hold language ${stored.language}, not the page's`);
  }],
  ['a reload keeps working with the token kept for the tab', async () => {
    await page.reload();
    await page.getByRole('heading', { name: 'Lumenary', exact: true }).waitFor();
    // Only the command-line tool is installed here (the fake claude): the page opens on it.
    await page.getByText('No profiles yet · Claude Code (CLI)').waitFor();
    if (page.url().includes('token=')) throw new Error(`token back in the address: ${page.url()}`);
    if (await page.getByRole('alert').count()) throw new Error('the reload ended the session');
  }],
  ['a wrong token shows the session-ended message instead of empty data', async () => {
    const other = await context.newPage();
    await other.goto(`${origin}/#token=${'0'.repeat(64)}`);
    await other.getByRole('alert').getByText("This page's session has ended: open the address `lumenary serve` printed.").waitFor();
    await other.screenshot({ path: join(dir, 'session-ended.png') });
    if (await other.locator('li.profile-row, .row-empty').count()) throw new Error('the list still shows under the message');
    await other.close();
  }],
  ['the empty list at 1080 and 800 px, light and dark', async () => {
    await screens('empty');
    const title = await page.locator('.row-empty .row-title').evaluate((el) => [el.scrollWidth, el.clientWidth]);
    if (title[0] > title[1]) throw new Error(`the empty row's title is cut at 1280 px: ${title}`);
  }],
  ['main view (empty) passes the accessibility scan', async () => {
    await page.getByRole('button', { name: 'Claude Code (CLI)' }).click();
    await page.getByText('No profiles yet · Claude Code (CLI)').waitFor();
    await axeScan(page, 'main view, empty');
  }],
  ['create two profiles through the dialog; a taken name is said as it is typed', async () => {
    await page.getByRole('button', { name: 'New Profile' }).click();
    await dialog().getByLabel('Name', { exact: true }).fill('Work');
    await shot('dialog-new-profile');
    await axeScan(page, 'new-profile dialog');
    await dialog().getByRole('button', { name: 'Create' }).click();
    await dialog().waitFor({ state: 'detached' });
    await expectToast(/^Created · Work$/);
    await page.getByRole('button', { name: 'New Profile' }).click();
    await dialog().getByLabel('Name', { exact: true }).fill('work');
    await dialog().getByRole('alert').getByText('A profile named “work” already exists').waitFor();
    if (!(await dialog().getByRole('button', { name: 'Create' }).isDisabled())) throw new Error('a taken name can be sent');
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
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
  ['launch the command-line profile: folder chooser, terminal, then shown running', async () => {
    await rowOf('Office').hover();
    await rowOf('Office').getByRole('button', { name: 'Launch', exact: true }).click();
    await expectToast(/^Launched · Office/);
    // The page looks often right after a launch (unit-tested with a fake clock); a loaded machine
    // may take longer to start the process, so no time bound here.
    await rowOf('Office').getByText('Running').waitFor();
    const office = await byName('Office');
    if (!office.isRunning) throw new Error('core does not see it running');
    const recorded = readdirSync(calls);
    if (!recorded.some((f) => f.startsWith('zenity.'))) throw new Error('folder chooser not asked');
    if (!recorded.some((f) => f.startsWith('terminal.'))) throw new Error('terminal not used');
    if ((await call('get_preferences')).lastLaunchedProfileId !== office.id) throw new Error('last launched profile not stored');
  }],
  ['stop it', async () => {
    await rowOf('Office').hover();
    await rowOf('Office').getByRole('button', { name: 'Stop', exact: true }).click();
    await expectToast(/^Office · Stopped( \d+ process\(es\))?$/);
    await rowOf('Office').getByText('Stopped').waitFor();
  }],
  ['without a folder chooser the launch asks for the folder in the page', async () => {
    for (const tool of ['zenity', 'kdialog']) {
      if (['/usr/bin', '/bin'].some((d) => existsSync(join(d, tool))))
        return console.log(`# ${tool} is installed on this host; the in-page folder field is not checked here`);
    }
    renameSync(join(bin, 'zenity'), join(bin, 'zenity.off'));
    try {
      const typed = join(home, 'typed folder');
      mkdirSync(typed, { recursive: true });
      await rowOf('Home').getByRole('button', { name: 'Launch', exact: true }).click();
      const ask = page.getByRole('dialog', { name: 'Launch in which folder? · Home' });
      await ask.waitFor();
      const field = ask.getByLabel('Folder');
      if ((await field.inputValue()) !== home) throw new Error(`the folder field offers ${await field.inputValue()}, not the home folder`);
      await shot('dialog-folder');
      await axeScan(page, 'folder dialog');
      await field.fill(typed);
      await ask.getByRole('button', { name: 'Launch', exact: true }).click();
      await expectToast(/^Launched · Home/);
      await rowOf('Home').getByText('Running').waitFor();
      const lines = readdirSync(calls).filter((f) => f.startsWith('terminal.')).map((f) => readFileSync(join(calls, f), 'utf8'));
      if (!lines.some((l) => l.includes(`'${typed}'`))) throw new Error(`no terminal started in the typed folder:\n${lines.join('\n')}`);
      await rowOf('Home').getByRole('button', { name: 'Stop', exact: true }).click();
      await rowOf('Home').getByText('Stopped').waitFor();
    } finally {
      renameSync(join(bin, 'zenity.off'), join(bin, 'zenity'));
    }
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
  ['a copy without updates says so as a note, and a manual check raises no error', async () => {
    await page.getByRole('button', { name: 'Settings' }).first().click();
    await dialog().getByRole('button', { name: 'Check for updates' }).click();
    await dialog().getByText('Updates are not offered for this copy (updates are not offered: this build has no update server)').waitFor();
    if (await page.locator('.toast-error').count()) throw new Error(`error toast: ${await toast().textContent()}`);
    await page.keyboard.press('Escape');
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
  ['clear a login through the page\'s own confirmation', async () => {
    await rowOf('Office').hover();
    await rowOf('Office').getByRole('button', { name: 'Clear Login' }).click();
    const confirm = page.getByRole('dialog', { name: 'Clear the login of “Office”?' });
    await confirm.waitFor();
    await shot('dialog-confirm-reset');
    await axeScan(page, 'confirm dialog');
    await confirm.getByRole('button', { name: 'Clear Login' }).click();
    await expectToast(/^Login cleared · Office · backup in \//);
    const text = await toast().textContent();
    const backup = text.slice('Login cleared · Office · backup in '.length);
    if (!existsSync(backup)) throw new Error(`backup ${backup} does not exist`);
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
  ['keyboard only: create, launch, stop and delete, the focus kept throughout', async () => {
    await page.reload();
    await page.getByRole('heading', { name: 'Lumenary', exact: true }).waitFor();
    // The page opens on the kind that has profiles.
    await rowOf('Office').waitFor();
    await tabTo(() => !!document.activeElement?.classList.contains('add-btn'), 'the add button');
    await page.keyboard.press('Enter');
    const nameField = dialog().getByLabel('Name', { exact: true });
    await nameField.waitFor();
    // The dialog moves the focus to its field once it is drawn: keys typed before that are lost.
    await page.waitForFunction((field) => document.activeElement === field, await nameField.elementHandle());
    await page.keyboard.type('Keys');
    await page.keyboard.press('Enter');
    await dialog().waitFor({ state: 'detached' });
    await rowOf('Keys').waitFor();
    if (!(await page.evaluate(() => document.activeElement?.classList.contains('add-btn')))) throw new Error(`focus after create: ${await focused()}`);
    await tabTo(
      () => !!document.activeElement?.matches('.name-block') && document.activeElement.closest('li')?.querySelector('.profile-name')?.textContent === 'Keys',
      'the new row',
    );
    await page.keyboard.press('ArrowRight');
    if ((await focused()) !== 'Keys|Launch') throw new Error(`ArrowRight reached ${await focused()}`);
    await page.keyboard.press('Enter');
    await expectToast(/^Launched · Keys/);
    await rowOf('Keys').getByText('Running').waitFor();
    if ((await focused()) !== 'Keys|Stop') throw new Error(`focus after launch: ${await focused()}`);
    await page.keyboard.press('Enter');
    await rowOf('Keys').getByText('Stopped').waitFor();
    if ((await focused()) !== 'Keys|Launch') throw new Error(`focus after stop: ${await focused()}`);
    await page.keyboard.press('End');
    // The row shows Stopped as soon as the state says so; it takes no delete until the stop's own
    // reply has come back.
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-disabled') === 'false');
    await page.keyboard.press('Enter');
    const confirm = page.getByRole('dialog', { name: 'Delete the profile “Keys”?' });
    const cancelFocused = () => page.waitForFunction(() => document.activeElement?.closest('[role=dialog]') && document.activeElement.textContent === 'Cancel');
    await confirm.waitFor();
    await cancelFocused();
    // Cancel first, and the focus is back on the delete button.
    await page.keyboard.press('Enter');
    await confirm.waitFor({ state: 'detached' });
    if ((await focused()) !== 'Keys|') throw new Error(`focus after cancel: ${await focused()}`);
    await page.keyboard.press('Enter');
    await confirm.waitFor();
    await cancelFocused();
    await page.keyboard.press('Tab');
    await page.keyboard.press('Enter');
    await rowOf('Keys').waitFor({ state: 'detached' });
    await until(async () => !(await byName('Keys')), 'Keys deleted in the core');
    if (!/^(Home|Office)\|Edit: /.test(await focused())) throw new Error(`focus after delete: ${await focused()}`);
  }],
  ['sixty profiles: one tab stop a row, filtered by typing, the header in view; wide and narrow', async () => {
    for (let i = 1; i <= 58; i++) {
      await call('create_profile', { args: { appKind: 'claude-cli', name: `Account ${String(i).padStart(2, '0')}`, color: 'green', importDefaultData: false } });
    }
    await page.reload();
    await page.getByRole('heading', { name: 'Lumenary', exact: true }).waitFor();
    await page.getByRole('button', { name: 'Claude Code (CLI)' }).click();
    await until(async () => (await page.locator('li.profile-row').count()) === 60, '60 rows');
    const stops = await page.evaluate(() => [...document.querySelectorAll('li.profile-row')].map((li) => [...li.querySelectorAll('button, input, a')].filter((b) => b.tabIndex >= 0).length));
    if (stops.some((n) => n !== 1)) throw new Error(`tab stops per row: ${stops}`);
    await page.mouse.wheel(0, 3000);
    await page.waitForFunction(() => window.scrollY > 500);
    const top = await page.locator('.header').boundingBox();
    if (!top || top.y < 0) throw new Error(`the header scrolled away: ${JSON.stringify(top)}`);
    await screens('full');
    await page.keyboard.press('/');
    await page.keyboard.type('account 5');
    await until(async () => (await names()).join() === 'Account 50,Account 51,Account 52,Account 53,Account 54,Account 55,Account 56,Account 57,Account 58', 'the filtered rows');
    await shot('full-filtered');
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('li.profile-row').count()) === 60, 'the filter cleared');
  }],
  ['the app glyphs stand out in both themes', async () => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await page.waitForFunction((s) => matchMedia(`(prefers-color-scheme: ${s})`).matches, scheme);
      for (const [sel, ratio] of await glyphContrast()) {
        if (ratio < 3) throw new Error(`${sel} on the switcher is ${ratio.toFixed(2)}:1 in ${scheme}`);
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
  }],
  ...storageAndArchiveSteps(),
  ['no content-security-policy violation, no script error and no browser dialog', async () => {
    if (browserDialogs.length) throw new Error(`browser dialogs: ${browserDialogs.join(' | ')}`);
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
