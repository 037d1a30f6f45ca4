// Bulk recovery in the page: check boxes in the tree (a directory stands for
// its subtree), "recover selected" and "recover every deleted file" as a job
// through a stand-in bridge, and the run's summary.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, screenshotPath, startPageServer, status } from '../lib/harness.mjs';
import { calls, emit, installStub, jobRows, settle, waitEnabled } from '../lib/stub_bridge.mjs';

const EXPORT_CANCELLED = '已取消批次復原，未寫出任何檔案';
const REPORT = 'NTFS Scan Report\nrecords_scanned: 6\n';
const LISTING = [
  '/root\tDirectory\tAllocated\tsize=-\tid=5',
  '/root/docs\tDirectory\tAllocated\tsize=-\tid=30',
  '/root/docs/a.txt\tFile\tAllocated\tsize=10\tid=31',
  '/root/docs/b.txt\tFile\tDeleted\tsize=20\tid=32',
  '/root/docs2.txt\tFile\tAllocated\tsize=7\tid=33',
  '/root/old.bin\tFile\tDeleted\tsize=5\tid=40',
].join('\n');
const SCANNED = { filePath: 'fixtures/images/ntfs_volume_extract.bin', mode: 'ntfs', offset: 0 };

let server;
let browser;
const opened = [];

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  assert.deepEqual(opened.flatMap(({ errors }) => errors.map(String)), [], 'script errors');
});

async function open({ bridge = true } = {}) {
  const session = await openPage(browser, { url: server.url, initScript: bridge ? installStub : undefined });
  opened.push(session);
  return session;
}

// Opens the page and loads LISTING through a real scan's answer.
async function scanned(mode = 'ntfs') {
  const session = await open();
  const { page } = session;
  if (mode !== 'ntfs') await page.click(`#btnMode${mode[0].toUpperCase()}${mode.slice(1)}`);
  await page.click('#runRealScan');
  await settle(page, 0, 'resolve', { report: REPORT, vfs: LISTING });
  await waitEnabled(page, 'runRealScan');
  session.alerts.length = 0;
  return session;
}

const checkBox = (page, index) => page.locator(`#treeBody .tree-row[data-index="${index}"] .tree-check`);
const checked = (page) => page.$$eval('#treeBody .tree-check', (boxes) => boxes.filter((b) => b.checked).map((b) => Number(b.dataset.check)));
const lastCall = async (page) => (await calls(page)).at(-1);

describe('bulk recovery in the page', () => {
  it('checks a directory with its subtree, unchecks the directories above an unchecked entry, and sends the fewest ids', async () => {
    const { page } = await scanned();
    const steps = [
      { click: 1, rows: [1, 2, 3], note: '已勾選 3 個項目（其中 2 個檔案）。', ids: ['30'] },
      { click: 5, rows: [1, 2, 3, 5], note: '已勾選 4 個項目（其中 3 個檔案）。', ids: ['30', '40'] },
      // Unchecking a file inside a checked directory leaves its siblings, not the directory.
      { click: 2, rows: [3, 5], note: '已勾選 2 個項目（其中 2 個檔案）。', ids: ['32', '40'] },
      // "/root/docs2.txt" shares a prefix with "/root/docs" but is not below it.
      { click: 0, rows: [0, 1, 2, 3, 4, 5], note: '已勾選 6 個項目（其中 4 個檔案）。', ids: ['5'] },
      { click: 4, rows: [1, 2, 3, 5], note: '已勾選 4 個項目（其中 3 個檔案）。', ids: ['30', '40'] },
    ];
    let sent = 1;
    for (const step of steps) {
      await checkBox(page, step.click).click();
      assert.deepEqual(await checked(page), step.rows, `after ${step.click}`);
      assert.equal(await page.textContent('#bulkNote'), step.note, `after ${step.click}`);
      await page.click('#recoverSelected');
      const call = await lastCall(page);
      const { jobId, ...args } = call.args[1];
      assert.equal(call.args[0], 'run_recovery_export');
      assert.deepEqual(args, { ...SCANNED, selection: { ids: step.ids }, outputDir: '/tmp/varno-recovered' }, `after ${step.click}`);
      assert.match(jobId, /^export-/);
      await settle(page, sent, 'reject', EXPORT_CANCELLED);
      sent = (await calls(page)).length;
      await waitEnabled(page, 'recoverSelected');
    }
    // Checking a row does not select it.
    assert.equal(await page.getAttribute('#treeBody .tree-row.selected', 'data-index'), '2');
  });

  it('recovers every deleted file into the chosen folder and shows the summary of the run', async () => {
    const { page, alerts } = await scanned();
    await page.click('#browseBulkOutput');
    const browse = await lastCall(page);
    assert.deepEqual(browse, { ns: 'dialog', op: 'open', args: [{ title: '選擇批次復原輸出資料夾', folder: true }] });
    await settle(page, 1, 'resolve', '/media/usb/rescue');
    await page.waitForFunction(() => document.getElementById('bulkOutputDir').value === '/media/usb/rescue');

    await page.click('#recoverDeleted');
    const call = await lastCall(page);
    const { jobId, ...args } = call.args[1];
    assert.deepEqual(args, { ...SCANNED, selection: { states: 'deleted' }, outputDir: '/media/usb/rescue' });
    assert.equal(await page.isDisabled('#recoverSelected'), true, 'one run at a time');
    await emit(page, { jobId, phase: 'export', done: 512, total: 1024 });
    const [row] = await jobRows(page);
    assert.deepEqual([row.label, row.width, row.cancel], ['批次復原進度', '50%', '✕ 取消']);
    await page.screenshot({ path: screenshotPath('bulk-running.png') });

    const cases = [
      { answer: { complete: 2, partial: 0, failed: 0, cancelled: false }, head: '批次復原完成', kind: 'ok' },
      { answer: { complete: 1, partial: 1, failed: 0, cancelled: false }, head: '批次復原完成', kind: 'warn' },
      { answer: { complete: 1, partial: 0, failed: 0, cancelled: true }, head: '批次復原已取消', kind: 'cancelled' },
    ];
    for (const [n, c] of cases.entries()) {
      if (n > 0) await page.click('#recoverDeleted');
      const answer = {
        reportJson: '/media/usb/rescue/recovery-report.json', reportCsv: '/media/usb/rescue/recovery-report.csv',
        selected: 2, bytesWritten: 25, ...c.answer,
      };
      await settle(page, (await calls(page)).length - 1, 'resolve', answer);
      await waitEnabled(page, 'recoverDeleted');
      const text = `${c.head}：完整 ${answer.complete}、部分 ${answer.partial}、失敗 ${answer.failed}（所選 2 個檔案，寫出 25 B）。`
        + '復原報告：/media/usb/rescue/recovery-report.json（CSV：/media/usb/rescue/recovery-report.csv）';
      assert.equal(await page.textContent('#bulkSummary'), text, c.kind);
      assert.equal(await page.getAttribute('#bulkSummary', 'data-kind'), c.kind);
      assert.deepEqual(await status(page), { text, kind: c.kind });
      assert.deepEqual((await jobRows(page)).map((r) => r.state), c.kind === 'cancelled' ? ['cancelled'] : [], c.kind);
      if (n === 1) await page.screenshot({ path: screenshotPath('bulk-summary.png') });
    }
    assert.deepEqual(alerts, []);
  });

  it('refuses what cannot be recovered before calling, and reports a failed run', async () => {
    const cases = [
      { name: 'nothing checked', button: '#recoverSelected', text: '請先在樹狀結構中勾選要復原的檔案或資料夾。' },
      { name: 'no output folder', button: '#recoverDeleted', fill: '', text: '請先輸入批次復原輸出資料夾。' },
      { name: 'source changed since the scan', button: '#recoverDeleted', source: '/dev/sdz', text: '掃描後已變更來源路徑，目前列表已過期，無法復原！請重新執行真實掃描。' },
      { name: 'apfs', mode: 'apfs', button: '#recoverDeleted', text: 'APFS 校驗模式只校驗容器，沒有可批次復原的檔案。' },
    ];
    for (const c of cases) {
      const { page, context } = await scanned(c.mode);
      if (c.fill !== undefined) await page.fill('#bulkOutputDir', c.fill);
      if (c.source) await page.fill('#sourcePath', c.source);
      const before = (await calls(page)).length;
      await page.click(c.button);
      assert.equal((await calls(page)).length, before, `${c.name}: nothing sent`);
      assert.deepEqual(await status(page), { text: c.text, kind: 'error' }, c.name);
      await context.close();
    }

    const { page, alerts } = await scanned();
    await page.click('#recoverDeleted');
    await settle(page, 1, 'reject', '輸出資料夾不可位於來源所在的目錄內');
    await waitEnabled(page, 'recoverDeleted');
    assert.deepEqual(await status(page), { text: '批次復原失敗：輸出資料夾不可位於來源所在的目錄內', kind: 'error' });
    assert.deepEqual(alerts.map((a) => a.message), ['❌ 批次復原失敗：\n輸出資料夾不可位於來源所在的目錄內']);
    assert.deepEqual(await jobRows(page), []);
  });

  it('has no check boxes and no bulk section without the desktop bridge', async () => {
    const { page } = await open({ bridge: false });
    assert.equal(await page.isHidden('#bulkSection'), true);
    assert.ok((await page.$$('#treeBody .tree-row')).length > 0);
    assert.equal((await page.$$('#treeBody .tree-check')).length, 0);
  });
});
