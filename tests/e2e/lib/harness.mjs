// Shared pieces of the page tests: a static server for the page folder on the
// loopback interface, headless Chromium from the system, a request log, and a
// place for screenshots.
import { createServer } from 'node:http';
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..', '..');
export const pageDir = join(repoRoot, 'apps', 'desktop-prototype');
export const pagePath = join(pageDir, 'index.html');
export const artifactsDir = join(repoRoot, 'tests', 'e2e', 'artifacts');

const CHROMIUM = process.env.DR_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

// Serves the page folder read-only on 127.0.0.1 at a free port.
export async function startPageServer() {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).replace(/^\/+/, '');
    const file = normalize(join(pageDir, rel));
    if (!file.startsWith(pageDir + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream', 'cache-control': 'no-store' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, url: `${origin}/index.html`, close: () => new Promise((ok) => server.close(ok)) };
}

// Playwright gives every launch a fresh temporary --user-data-dir of its own.
export async function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
}

// Opens a new context and page; records every request the page makes and every
// alert it shows (alerts are accepted at once).
export async function openPage(browser, { url, viewport = { width: 1440, height: 900 }, initScript, permissions } = {}) {
  const context = await browser.newContext({ viewport });
  if (permissions) await context.grantPermissions(permissions, { origin: new URL(url).origin });
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', async (dialog) => {
    alerts.push({ type: dialog.type(), message: dialog.message() });
    await dialog.accept();
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (initScript) await page.addInitScript(initScript);
  await page.goto(url);
  return { context, page, requests, alerts, errors };
}

export function screenshotPath(name) {
  mkdirSync(artifactsDir, { recursive: true });
  return join(artifactsDir, name);
}

// Text of every tree row as [path, status, size].
export async function treeRows(page) {
  return page.$$eval('#treeBody .tree-row', (rows) =>
    rows.map((row) => [
      row.querySelector('.tree-path').textContent,
      row.querySelector('.tree-status').textContent,
      row.querySelector('.tree-size').textContent,
    ]));
}

export async function metrics(page) {
  return page.evaluate(() => ['metricRecords', 'metricFiles', 'metricDeleted', 'metricExtractable', 'volumeLabel', 'mftLabel']
    .map((id) => document.getElementById(id).textContent));
}

// Captions and values of the details pane, in order.
export async function details(page) {
  return page.$$eval('#detailsBody .detail-field', (fields) =>
    fields.map((field) => [field.querySelector('.detail-caption').textContent, field.querySelector('.detail-value').textContent]));
}

export async function status(page) {
  return page.$eval('#actionStatus', (el) => ({ text: el.textContent, kind: el.dataset.kind || '' }));
}

export async function setTexts(page, { report, listing }) {
  if (report !== undefined) await page.fill('#reportInput', report);
  if (listing !== undefined) await page.fill('#vfsInput', listing);
  await page.click('#parseInputs');
}
