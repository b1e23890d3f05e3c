// Loads the built page from a plain local server that sends the program's content-security
// policy, and fails on any violation report, inline script or script error.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';
import { artefactDir, axeScan, fail, launchBrowser, steps, violations, watchConsole } from './support.mjs';

// The policy both front doors send with every page file.
export const POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

const root = process.env.LUMENARY_PAGE_DIR;
if (!root) fail('LUMENARY_PAGE_DIR is not set: it names the built page under test');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };

// An update server cannot exist here, so its one answer is simulated: an offered update.
const OFFERED = { version: '9.9.9', currentVersion: '1.1.5', date: '2026-01-01T00:00:00Z', body: 'Fixes.\n\n- One\n- Two' };

const server = createServer((req, res) => {
  const path = new URL(req.url, 'http://127.0.0.1').pathname;
  if (path === '/api/invoke/update_check') {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    return res.end(JSON.stringify(OFFERED));
  }
  if (path.startsWith('/api/')) {
    // No core behind this server: every command is unknown.
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    return res.end('unknown command');
  }
  const file = normalize(join(root, path === '/' ? 'index.html' : path));
  if (!file.startsWith(normalize(root))) {
    res.writeHead(403);
    return res.end();
  }
  try {
    const body = readFileSync(file);
    res.writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': POLICY });
    res.end(body);
  } catch {
    res.writeHead(404);
    res.end();
  }
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/#token=${'0'.repeat(64)}`;

const html = readFileSync(join(root, 'index.html'), 'utf8');
const { context, close } = await launchBrowser();
const page = context.pages()[0] ?? (await context.newPage());
const seen = [];
watchConsole(page, seen);
const dir = artefactDir('csp');

const passed = await steps(page, dir, [
  [
    'index.html carries no inline script and loads nothing from elsewhere',
    async () => {
      for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
        if (!/\bsrc=/.test(m[1]) || m[2].trim()) throw new Error(`inline script: ${m[0].slice(0, 80)}`);
      }
      for (const m of html.matchAll(/\b(?:src|href)="([^"]+)"/g)) {
        if (/^(?:[a-z]+:)?\/\//i.test(m[1])) throw new Error(`outside resource: ${m[1]}`);
      }
    },
  ],
  [
    'the page starts under the policy and draws its main view',
    async () => {
      await page.goto(url);
      await page.getByRole('heading', { name: 'Lumenary', exact: true }).waitFor();
      await page.getByRole('button', { name: 'Claude Code (CLI)' }).click();
      await page.getByRole('button', { name: 'Settings' }).first().click();
      await page.getByRole('dialog').waitFor();
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.querySelectorAll('[role=dialog]').length === 0);
    },
  ],
  [
    'the update dialog offers the update; its screenshot and accessibility scan',
    async () => {
      await page.getByRole('button', { name: 'Settings' }).first().click();
      // The silent check a few seconds after start adds a status line that moves the button;
      // wait for it so that the click does not race the move.
      await page.getByRole('dialog').getByText('Update available · v9.9.9').waitFor();
      await page.getByRole('dialog').getByRole('button', { name: 'Check for updates' }).click();
      const update = page.getByRole('dialog', { name: 'Update available · v9.9.9' });
      await update.waitFor();
      await update.getByLabel('release notes').waitFor();
      await page.screenshot({ path: join(dir, 'dialog-update.png'), animations: 'disabled' });
      await axeScan(page, 'update dialog');
      await page.keyboard.press('Escape');
      await page.waitForFunction(() => document.querySelectorAll('[role=dialog]').length === 0);
    },
  ],
  [
    'the token left the address bar',
    async () => {
      if (page.url().includes('token=')) throw new Error(`address still holds the token: ${page.url()}`);
    },
  ],
  [
    'no violation report, no refused load and no script error',
    async () => {
      const all = [...(await violations(page)), ...seen];
      if (all.length) throw new Error(all.join('\n'));
    },
  ],
]);
await close();
server.close();
process.exit(passed ? 0 : 1);
