// Shared pieces of the browser tests: chromium from the system, the violation recorder, the
// accessibility scan and the skip convention (exit 77 = skipped for ctest, only for a missing
// browser).
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.LUMENARY_CHROMIUM || '/usr/bin/chromium';
export const SKIP = 77;

export function skip(why) {
  console.log(`SKIP: ${why}`);
  process.exit(SKIP);
}

// The run cannot test what it should: a failure, so a broken set-up never passes for a skip.
export function fail(why) {
  console.log(`FAIL: ${why}`);
  process.exit(1);
}

export function artefactDir(name) {
  const dir = join(process.env.LUMENARY_ARTEFACTS || join(process.cwd(), 'e2e-artefacts'), name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// A fresh profile folder for every run, so nothing of an earlier run or of the user leaks in.
export async function launchBrowser({ width = 1280, height = 820, locale = 'en-US', colorScheme = 'light' } = {}) {
  if (!existsSync(CHROMIUM)) skip(`${CHROMIUM} is missing (Debian package chromium)`);
  const userDataDir = mkdtempSync(join(tmpdir(), 'lumenary-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    locale,
    colorScheme,
    viewport: { width, height },
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  // Runs before any page script and outside the page's policy, so it sees every report.
  await context.addInitScript(() => {
    window.__violations = [];
    // Every toast the page showed, for the failure messages.
    window.__toasts = [];
    new MutationObserver(() => {
      const text = document.querySelector('.toast-text')?.textContent;
      if (text && window.__toasts[window.__toasts.length - 1] !== text) window.__toasts.push(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__violations.push(`${e.violatedDirective} ${e.blockedURI || '(inline)'} ${e.sourceFile || ''}:${e.lineNumber || 0}`);
    });
  });
  const close = async () => {
    await context.close().catch(() => {});
    rmSync(userDataDir, { recursive: true, force: true });
  };
  return { context, close };
}

// Also catches what the browser logs about the policy, in case a report event is lost.
export function watchConsole(page, sink) {
  page.on('console', (m) => {
    if (/Content[- ]Security[- ]Policy|Refused to/i.test(m.text())) sink.push(`console: ${m.text()}`);
  });
  page.on('pageerror', (e) => sink.push(`pageerror: ${e.message}`));
}

export async function violations(page) {
  return page.evaluate(() => window.__violations ?? []);
}

const require = createRequire(import.meta.url);
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Serious and critical findings of axe-core on what the page shows now. The engine is
// evaluated by the test driver, not added as a page script, so the page's policy stays intact.
export async function axeScan(page, label) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.impact} ${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(' | ')})`);
  });
  if (found.length) throw new Error(`accessibility (${label}):\n  ${found.join('\n  ')}`);
}

// Runs named steps in order; the first failure ends the run with a screenshot of the moment.
export async function steps(page, dir, list) {
  let n = 0;
  for (const [name, fn] of list) {
    n += 1;
    try {
      await fn();
      console.log(`ok ${n} - ${name}`);
    } catch (e) {
      console.log(`not ok ${n} - ${name}\n${e?.stack || e}`);
      await page.screenshot({ path: join(dir, 'failure.png') }).catch(() => {});
      return false;
    }
  }
  return true;
}
