// The dashboard in a real browser against the real server:
//   node dashboard_test.mjs <linkpipe binary> <output dir for screenshots>
// Starts the server on a free loopback port with its own data directory, a local origin that
// serves the pages the links point at, and headless Chromium (driven by playwright-core) with a
// fresh profile. Walks: installer, sign-out and sign-in, a route, bulk-added links advanced to
// "completed", the stored page preview (whose script must not run), a records filter (and its
// error), the logs view with its chart, settings, a phone-width view, and an expired session.
// Prints the time to the first interactive view; screenshots go to the output dir.
// The server inherits the environment: with LINKPIPE_DATABASE_URL set (on_postgres.sh gives a
// fresh database) it keeps its data in PostgreSQL.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const require = createRequire(resolve(here, '../../../ui/package.json'));
const { chromium } = require('playwright-core');

const [binary, outArg] = process.argv.slice(2);
if (!binary) {
  console.error('usage: node dashboard_test.mjs <linkpipe binary> <screenshot dir>');
  process.exit(2);
}
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
if (!existsSync(chromiumPath)) {
  console.error(`${chromiumPath} is missing: run scripts/install-deps (Debian package chromium).`);
  process.exit(1);
}
const shots = resolve(outArg || 'dashboard-screenshots');
mkdirSync(shots, { recursive: true });

let passed = 0;
let failed = 0;
async function step(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    failed++;
    console.log(`FAIL ${name}: ${e && e.stack ? e.stack : e}`);
    throw e;
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}

// ---- the local origin the links point at
const originHits = [];
const origin = createServer((req, res) => {
  originHits.push(req.url);
  const m = /^\/page\/(\d+)$/.exec(req.url);
  if (!m) {
    res.writeHead(404).end('no');
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><html><head><title>Page ${m[1]}</title></head><body>
<h1 id="heading">Stored page ${m[1]}</h1><p>Some text of page ${m[1]}.</p>
<script>document.body.setAttribute('data-script-ran', 'yes');
try { parent.document.body.setAttribute('data-hijacked', 'yes'); } catch (e) {}
fetch('/script-ran').catch(function () {});</script>
</body></html>`);
});
await new Promise((r) => origin.listen(0, '127.0.0.1', r));
const originBase = `http://127.0.0.1:${origin.address().port}`;

async function freePort() {
  const s = createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

// ---- the server
const work = mkdtempSync(join(tmpdir(), 'lp-dashboard-'));
const port = await freePort();
const base = `http://127.0.0.1:${port}`;
// A TMPDIR of its own: a build under /tmp must not switch on development mode.
const serverTmp = join(work, 'tmp');
mkdirSync(serverTmp);
const server = spawn(resolve(binary), ['serve', `--http=127.0.0.1:${port}`, `--dir=${join(work, 'hx_data')}`], {
  cwd: work,
  env: { ...process.env, TMPDIR: serverTmp, PATH: '/usr/bin:/bin' },
  stdio: ['ignore', 'pipe', 'pipe'],
});
let serverOut = '';
server.stdout.on('data', (d) => { serverOut += d; });
server.stderr.on('data', (d) => { serverOut += d; });

let browser;
let userDataDir = '';
let exitCode = 0;
try {
  let installLink = '';
  await step('server prints the installer link', async () => {
    for (let i = 0; i < 100 && !installLink; i++) {
      const m = /(http:\/\/\S+\/_\/#\/hxinstal\/\S+)/.exec(serverOut);
      if (m) installLink = m[1];
      else await new Promise((r) => setTimeout(r, 100));
    }
    expect(installLink.startsWith(base + '/_/#/hxinstal/'), 'no installer link in: ' + serverOut);
  });

  userDataDir = mkdtempSync(join(tmpdir(), 'lp-chromium-'));
  browser = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1366, height: 860 },
  });
  const page = browser.pages()[0] || (await browser.newPage());
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  const shot = (name) => page.screenshot({ path: join(shots, name + '.png'), fullPage: true });

  await step('installer: the first view is interactive in under 1 s', async () => {
    // A blank page first, so that the figure is the dashboard's and not the browser's start.
    // The best of three loads, so that a busy machine's noise does not make the figure.
    let best = Infinity;
    for (let i = 0; i < 3; i++) {
      await page.goto('about:blank');
      const t0 = Date.now();
      await page.goto(installLink);
      await page.getByLabel('E-mail').waitFor({ state: 'visible' });
      const wall = Date.now() - t0;
      // The app marks when its first view is rendered with its handlers attached (page clock,
      // from the navigation start).
      const [mark, t] = await page.evaluate(() => [
        performance.getEntriesByName('dashboard-first-view')[0].startTime,
        performance.getEntriesByType('navigation')[0].toJSON(),
      ]);
      console.log(`     first view interactive: ${Math.round(mark)} ms after navigation start (${wall} ms wall; ` +
        `response end ${Math.round(t.responseEnd)} ms, DOM interactive ${Math.round(t.domInteractive)} ms)`);
      best = Math.min(best, mark);
    }
    expect(best < 1000, `first view took ${best} ms`);
    await shot('01-installer');
  });

  await step('installer creates the first superuser and signs in', async () => {
    await page.getByLabel('E-mail').fill('admin@example.com');
    await page.getByLabel('Password', { exact: true }).fill('a-long-password');
    await page.getByLabel('Repeat the password').fill('another-password');
    await page.getByRole('button', { name: 'Create and sign in' }).click();
    // The error is shown beside its field.
    await page.locator('#inst-confirm-error').filter({ hasText: 'The passwords do not match.' }).waitFor();
    await page.getByLabel('Password', { exact: true }).fill('a-long-password');
    await page.getByLabel('Repeat the password').fill('a-long-password');
    await page.getByRole('button', { name: 'Create and sign in' }).click();
    await page.getByRole('heading', { name: 'Links', exact: true }).waitFor();
    expect(await page.getByText('admin@example.com').isVisible(), 'signed-in e-mail not shown');
  });

  await step('sign out, a wrong password, sign in', async () => {
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('heading', { name: 'Sign in', exact: true }).waitFor();
    await page.getByLabel('E-mail').fill('admin@example.com');
    await page.getByLabel('Password').fill('wrong-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('alert').filter({ hasText: 'Failed to authenticate.' }).waitFor();
    await shot('02-sign-in');
    await page.getByLabel('Password').fill('a-long-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('heading', { name: 'Links', exact: true }).waitFor();
    // The session survives a reload.
    await page.reload();
    await page.getByRole('heading', { name: 'Links', exact: true }).waitFor();
  });

  await step('routes: the JSON config is checked before saving; the route is created', async () => {
    await page.getByRole('link', { name: 'Routes' }).click();
    await page.getByRole('button', { name: 'New route' }).click();
    await page.getByLabel('Domain').fill('*');
    await page.getByLabel('Fetcher', { exact: true }).selectOption('direct_access');
    const config = page.getByLabel('Fetcher configuration (JSON, optional)');
    await config.fill('{"retries": ');
    await page.getByText(/^Invalid JSON/).waitFor();
    expect(await page.getByRole('button', { name: 'Create route' }).isDisabled(), 'save allowed with invalid JSON');
    await config.fill('{"retries": 1}');
    await page.getByRole('button', { name: 'Create route' }).click();
    await page.getByRole('cell', { name: '*', exact: true }).waitFor();
    await page.getByRole('cell', { name: '{"retries":1}' }).waitFor();
    await shot('03-routes');
  });

  const count = 5;
  await step('links: bulk add with progress, then advance all to "completed"', async () => {
    await page.getByRole('link', { name: 'Links' }).click();
    const urls = Array.from({ length: count }, (_, i) => `${originBase}/page/${i + 1}`);
    await page.getByLabel('Addresses, one per line').fill(urls.join('\n') + '\nnot-a-url');
    await page.getByRole('button', { name: `Add ${count + 1} link(s)` }).click();
    await page.getByText(`Added: ${count} done, 1 failed of ${count + 1}`).waitFor();
    await page.locator('ul.errors li').filter({ hasText: 'not-a-url' }).waitFor();
    await page.locator('tr[data-id]').nth(count - 1).waitFor();
    await page.getByRole('status').filter({ hasText: 'Live' }).waitFor();
    await page.getByRole('button', { name: 'Advance all' }).click();
    await page.getByText(`Advanced: ${count} done, 0 failed of ${count}`).waitFor({ timeout: 30000 });
    await page.waitForFunction((n) => document.querySelectorAll('tbody .badge.status-completed').length === n, count, { timeout: 10000 });
    // A link that another client adds and walks shows up and turns "completed" in the open view,
    // with no refresh: the realtime stream carries each change.
    const created = await (await fetch(`${base}/api/collections/links/records`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ initial_url: `${originBase}/page/9` }),
    })).json();
    await page.locator(`tr[data-id="${created.id}"]`).waitFor({ timeout: 10000 });
    for (let i = 0; i < 2; i++) await fetch(`${base}/api/custom/links/${created.id}/phase/advance`, { method: 'POST' });
    await page.locator(`tr[data-id="${created.id}"] .badge.status-completed`).waitFor({ timeout: 10000 });
    await shot('04-links');
    // The keyboard reaches a link's detail.
    await page.locator('tr[data-id]').first().focus();
    await page.keyboard.press('Enter');
    await page.locator('.link-detail').waitFor();
  });

  await step('link detail: phases, results, stored page preview whose script does not run', async () => {
    await page.locator('tr[data-id]').filter({ hasText: '/page/3' }).click();
    const detail = page.locator('.link-detail');
    await detail.getByText('route_fetcher').waitFor();
    await detail.getByText('fetch:direct_access:fetch').first().waitFor();
    await detail.getByRole('button', { name: 'Preview' }).click();
    const frameEl = detail.locator('iframe');
    await frameEl.waitFor();
    expect((await frameEl.getAttribute('sandbox')) === '', 'the preview frame is not fully sandboxed');
    const frame = await (await frameEl.elementHandle()).contentFrame();
    await frame.locator('#heading').waitFor();
    expect((await frame.locator('#heading').textContent()) === 'Stored page 3', 'wrong page in the preview');
    await page.waitForTimeout(300);
    expect((await frame.locator('body').getAttribute('data-script-ran')) === null, 'the stored page script ran');
    expect((await page.locator('body').getAttribute('data-hijacked')) === null, 'the stored page reached the dashboard');
    expect(!originHits.includes('/script-ran'), 'the stored page script fetched');
    await shot('05-link-detail');
    // Rerun answers with its reply shown.
    await detail.getByRole('button', { name: 'Rerun' }).click();
    await detail.locator('.reply').getByText('rerun succeeded').waitFor();
  });

  await step('collections: records filter and its error', async () => {
    await page.getByRole('link', { name: 'Collections' }).click();
    await page.getByRole('link', { name: 'links', exact: true }).click();
    const filter = page.getByLabel('Filter');
    await filter.fill("initial_url ~ 'page/2'");
    await filter.press('Enter');
    await page.getByText('1 record(s)').waitFor();
    await filter.fill('no_such_field = 1');
    await filter.press('Enter');
    await page.locator('.field.has-error').getByText(/The filter could not be applied/).waitFor();
    await shot('06-records');
    // The form of a new record: the JSON editor checks as one types; the server's field errors
    // are shown beside their fields.
    await page.getByRole('button', { name: 'New record' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('phase_results').fill('{"a": ');
    await dialog.getByText(/^Invalid JSON/).waitFor();
    await dialog.getByLabel('phase_results').fill('{"a": 1}');
    await dialog.getByLabel('initial_url').fill('not a url');
    await dialog.getByLabel('status').selectOption('pending');
    await dialog.getByRole('button', { name: 'Create' }).click();
    await dialog.locator('.field.has-error').filter({ hasText: 'initial_url' }).getByText('Must be a valid url.').waitFor();
    await shot('06b-record-form');
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('link', { name: 'Schema' }).click();
    await page.getByRole('cell', { name: 'initial_url' }).waitFor();
    await shot('07-schema');
  });

  await step('collections: create one, add a record, delete it (automigrate files follow)', async () => {
    await page.getByRole('link', { name: 'Collections' }).click();
    await page.getByRole('button', { name: 'New', exact: true }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('Name').first().fill('notes');
    const rows = dialog.locator('fieldset.field-row');
    await rows.nth(0).getByLabel('Name').fill('title');
    await dialog.getByRole('button', { name: 'Add field' }).click();
    await rows.nth(1).getByLabel('Name').fill('tags');
    await rows.nth(1).getByLabel('Type').selectOption('select');
    await rows.nth(1).getByLabel('Values (comma-separated)').fill('red, blue');
    await rows.nth(1).getByLabel('Most values').fill('2');
    await dialog.getByRole('button', { name: 'Create collection' }).click();
    await page.getByRole('heading', { name: /^notes/ }).waitFor();
    await page.getByRole('button', { name: 'New record' }).click();
    await dialog.getByLabel('title').fill('first note');
    await dialog.getByLabel('tags').selectOption(['red', 'blue']);
    await dialog.getByRole('button', { name: 'Create' }).click();
    await page.getByRole('cell', { name: 'first note' }).waitFor();
    await page.getByRole('cell', { name: 'red, blue' }).waitFor();
    expect(readdirSync(join(work, 'migrations')).some((f) => /_created_notes\.cpp$/.test(f)), 'no automigrate file');
    page.once('dialog', (d) => d.accept('notes'));
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('Choose a collection.').waitFor();
    await page.getByRole('link', { name: 'notes', exact: true }).waitFor({ state: 'detached' });
    expect(readdirSync(join(work, 'migrations')).some((f) => /_deleted_notes\.cpp$/.test(f)), 'no automigrate file for the delete');
  });

  await step('logs: the requests and their chart', async () => {
    await page.getByRole('link', { name: 'Logs' }).click();
    // Entries are stored in batches, 3 s after the last one: refreshing more often would only
    // postpone them.
    for (let i = 0; i < 5; i++) {
      if (await page.locator('.logs-table td').filter({ hasText: '/phase/advance' }).count()) break;
      await page.waitForTimeout(3500);
      await page.getByRole('button', { name: 'Refresh' }).click();
    }
    await page.locator('.logs-table td').filter({ hasText: '/phase/advance' }).first().waitFor();
    expect(await page.locator('.chart rect.bar').count() > 0, 'no bars in the chart');
    await page.getByLabel('Method').selectOption('POST');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('.logs-table tbody td.url')].every((td) => td.textContent.startsWith('POST')));
    await shot('08-logs');
    await page.locator('.logs-table tbody tr').first().click();
    await page.getByRole('dialog').getByText('"method": "POST"').waitFor();
    await page.keyboard.press('Escape');
  });

  await step('settings load and save', async () => {
    await page.getByRole('link', { name: 'Settings' }).click();
    await page.getByLabel('Keep logs for (days)').fill('7');
    await page.getByRole('button', { name: 'Save settings' }).click();
    await page.getByText('Settings saved.').waitFor();
    await shot('09-settings');
  });

  await step('phone width', async () => {
    await page.setViewportSize({ width: 390, height: 844 });
    await page.getByRole('link', { name: 'Links' }).click();
    await page.locator('tr[data-id]').first().waitFor();
    await shot('10-links-phone');
    await page.setViewportSize({ width: 1366, height: 860 });
  });

  await step('an expired session returns to sign-in', async () => {
    await page.evaluate(() => {
      const key = 'linkpipe.dashboard.auth';
      const s = JSON.parse(localStorage.getItem(key));
      const enc = (o) => btoa(JSON.stringify(o)).replace(/=+$/, '').replace(/\+/g, '-').replace(/\//g, '_');
      s.token = enc({ alg: 'HS256', typ: 'JWT' }) + '.' + enc({ exp: 1000, id: 'x', type: 'auth' }) + '.sig';
      localStorage.setItem(key, JSON.stringify(s));
    });
    await page.goto(base + '/_/#/logs');
    await page.reload();
    await page.getByRole('heading', { name: 'Sign in', exact: true }).waitFor();
    // Signing in again leads back to where the session ended.
    await page.getByLabel('E-mail').fill('admin@example.com');
    await page.getByLabel('Password').fill('a-long-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForFunction(() => location.hash.startsWith('#/logs'), null, { timeout: 5000 })
      .catch(async () => { throw new Error('after sign-in the dashboard is at ' + (await page.evaluate(() => location.hash))); });
    await page.getByRole('heading', { name: 'Logs', exact: true }).waitFor();
  });

  await step('no errors in the browser console', async () => {
    // The stored page's own script, refused by the sandbox, is expected to complain.
    const real = consoleErrors.filter((e) => !/Failed to load resource|realtime|Blocked script execution in 'about:srcdoc'/.test(e));
    expect(real.length === 0, 'console errors: ' + real.join('\n'));
  });
} catch {
  exitCode = 1;
  console.log('--- server output ---\n' + serverOut.slice(-4000));
} finally {
  if (browser) await browser.close().catch(() => {});
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  origin.close();
  if (userDataDir) rmSync(userDataDir, { recursive: true, force: true });
  if (!exitCode) rmSync(work, { recursive: true, force: true });
}
console.log(`screenshots: ${shots}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(exitCode || (failed ? 1 : 0));
