// The workbench page with a stand-in bridge that also has the job service:
// progress events are sent by the test, calls stay pending until it settles
// them, and the clock is the test's, so rates and times left are exact.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshotPath, startPageServer, status } from '../lib/harness.mjs';
import {
  calls, emit, installStub, jobRows, listShown, listeners, settle, waitEnabled, waitUntil,
} from '../lib/stub_bridge.mjs';

const SCAN_CANCELLED = '已取消掃描';
const EXTRACT_CANCELLED = '已取消復原，未寫出任何檔案';
const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

let server;
let browser;
const opened = [];

async function open({ viewport = { width: 1440, height: 900 }, clock = false } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', async (dialog) => {
    alerts.push(dialog.message());
    await dialog.accept();
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.addInitScript(installStub);
  await page.goto(server.url);
  const session = { context, page, alerts, errors };
  opened.push(session);
  return session;
}

const texts = (page) => page.evaluate(() => [document.getElementById('reportInput').value, document.getElementById('vfsInput').value]);

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  assert.deepEqual(opened.flatMap(({ errors }) => errors.map(String)), [], 'script errors');
});

const NTFS_FILES = 'NTFS Scan Report\nrecords_scanned: 3\n';
const NTFS_LISTING = '/root\tDirectory\tAllocated\tsize=-\tid=5\n/root/hello.bin\tFile\tAllocated\tsize=10240\tid=1\n';

describe('jobs in the page', () => {
  it('follows a scan\'s progress: bytes done, rate and time left, and only its own events', async () => {
    const { page, alerts } = await open({ clock: true });
    await page.click('#btnModeCarver');
    assert.equal(await listShown(page), false, 'no row before a job');
    await page.click('#runRealScan');
    const [call] = await calls(page);
    const { jobId, ...rest } = call.args[1];
    assert.equal(call.args[0], 'run_recovery_scan');
    assert.deepEqual(rest, { filePath: 'fixtures/images/damaged_disk.bin', mode: 'carver', offset: 0, count: 100 });
    assert.equal(typeof jobId, 'string');
    assert.notEqual(jobId, '');
    assert.equal(await listShown(page), true);
    assert.deepEqual(await jobRows(page), [{ id: jobId, state: 'running', label: '掃描進度', width: '0%', text: '準備中…', cancel: '✕ 取消', cancelDisabled: false }]);

    // Progress in bytes: the rate is measured between events, the time left from it.
    const steps = [
      { after: 0, done: 0, width: 0, text: '0 B / 8.00 GB（0.0%） · 速度 計算中… · 剩餘 計算中…' },
      { after: 1000, done: 100 * MiB, width: (100 / 8192) * 100, text: '100.0 MB / 8.00 GB（1.2%） · 速度 100.0 MB/s · 剩餘 約 1 分 21 秒' },
      { after: 1000, done: 4 * GiB, width: 50, text: '4.00 GB / 8.00 GB（50.0%） · 速度 2.00 GB/s · 剩餘 約 2 秒' },
    ];
    const widths = [];
    for (const step of steps) {
      await page.clock.runFor(step.after);
      await emit(page, { jobId, phase: 'carver', done: step.done, total: 8 * GiB });
      // Another job's event does not move this row.
      await emit(page, { jobId: `${jobId}-other`, phase: 'carver', done: 8 * GiB, total: 8 * GiB });
      const [row] = await jobRows(page);
      assert.ok(Math.abs(parseFloat(row.width) - step.width) < 1e-3, `done ${step.done}: width ${row.width}`);
      assert.equal(row.text, step.text, `done ${step.done}`);
      widths.push(parseFloat(row.width));
    }
    assert.ok(widths[0] < widths[1] && widths[1] < widths[2], `the bar rises: ${widths}`);
    await page.screenshot({ path: screenshotPath('jobs-scan-running.png') });

    // A finished scan removes the row and stops listening.
    await settle(page, 0, 'resolve', { report: NTFS_FILES, vfs: NTFS_LISTING });
    await waitEnabled(page, 'runRealScan');
    assert.deepEqual(await jobRows(page), []);
    assert.equal(await listShown(page), false);
    assert.equal(await listeners(page), 0);
    assert.deepEqual(alerts, ['✓ 掃描成功！已自動加載實體/映像檔的真實數據。']);
  });

  it('cancels a running scan or extraction by its job id and shows one cancelled status without an alert', async () => {
    const cases = [
      { kind: 'scan', button: '#runRealScan', command: 'run_recovery_scan', answer: SCAN_CANCELLED, label: '⚡️ 執行真實掃描' },
      { kind: 'extract', button: '#runRealExtract', command: 'run_recovery_extract', answer: EXTRACT_CANCELLED, label: '💾 執行真實復原' },
    ];
    for (const c of cases) {
      const { page, alerts, context } = await open();
      let index = 0;
      if (c.kind === 'extract') {
        // Recovery acts on a real scan only.
        await page.click('#runRealScan');
        await settle(page, 0, 'resolve', { report: NTFS_FILES, vfs: NTFS_LISTING });
        await waitEnabled(page, 'runRealScan');
        alerts.length = 0;
        index = 1;
      }
      const before = await texts(page);
      await page.click(c.button);
      const call = (await calls(page))[index];
      assert.equal(call.args[0], c.command, c.kind);
      const { jobId } = call.args[1];
      await emit(page, { jobId, phase: 'ntfs', done: 2 * MiB, total: 8 * MiB });
      assert.equal((await jobRows(page))[0].width, '25%', c.kind);

      await page.click('#jobList .job-cancel');
      assert.deepEqual((await calls(page))[index + 1], { ns: 'jobs', op: 'cancel', args: [jobId] }, c.kind);
      const [cancelling] = await jobRows(page);
      assert.deepEqual([cancelling.state, cancelling.cancel, cancelling.cancelDisabled], ['cancelling', '取消中...', true], c.kind);
      // A second click while the request is out sends nothing more.
      await page.click('#jobList .job-cancel', { force: true });
      assert.equal((await calls(page)).length, index + 2, c.kind);

      await settle(page, index + 1, 'resolve', true);
      await settle(page, index, 'reject', c.answer);
      await waitEnabled(page, c.button.slice(1));
      assert.deepEqual(await status(page), { text: c.answer, kind: 'cancelled' }, c.kind);
      assert.deepEqual(alerts, [], c.kind);
      assert.deepEqual(await texts(page), before, `${c.kind}: nothing loaded`);
      const [row] = await jobRows(page);
      assert.deepEqual([row.state, row.label, row.cancel], ['cancelled', '已取消', null], c.kind);
      assert.equal(row.text, '已取消（已處理 2.00 MB）', c.kind);
      assert.equal(await page.textContent(c.button), c.label, c.kind);
      // Late events of the stopped job change nothing.
      await emit(page, { jobId, phase: 'ntfs', done: 8 * MiB, total: 8 * MiB });
      assert.equal((await jobRows(page))[0].width, '25%', c.kind);
      if (c.kind === 'scan') await page.screenshot({ path: screenshotPath('jobs-scan-cancelled.png') });

      // The next job clears the cancelled row.
      await page.click('#runRealScan');
      const rows = await jobRows(page);
      assert.deepEqual(rows.map((r) => r.state), ['running'], c.kind);
      assert.notEqual(rows[0].id, jobId, `${c.kind}: a fresh id per job`);
      await context.close();
    }
  });

  it('keeps other failures as failures, and a failed cancel leaves the job cancellable', async () => {
    const { page, alerts } = await open();
    await page.click('#runRealScan');
    const { jobId } = (await calls(page))[0].args[1];
    await page.click('#jobList .job-cancel');
    await settle(page, 1, 'reject', 'bridge gone');
    await waitUntil(page, () => document.querySelector('#jobList .job').dataset.state === 'running');
    assert.deepEqual(await status(page), { text: '取消失敗：bridge gone', kind: 'error' });
    assert.equal((await jobRows(page))[0].cancelDisabled, false);

    // An ordinary error keeps its status and alert, and the row goes.
    await settle(page, 0, 'reject', '讀取錯誤');
    await waitEnabled(page, 'runRealScan');
    assert.deepEqual(await status(page), { text: '掃描失敗：讀取錯誤', kind: 'error' });
    assert.deepEqual(alerts, ['❌ 掃描失敗：\n讀取錯誤']);
    assert.deepEqual(await jobRows(page), []);
    assert.equal(await listeners(page), 0, jobId);
  });

  it('shows a deep partition search\'s progress and cancels it, keeping what it found before the stop', async () => {
    const FOUND = { scheme: 'none', sector_size: 512, partitions: [], notes: [], found: [] };
    const NTFS = { start: 1048576, length: 2097152, filesystem: 'ntfs', evidence: 'primary boot sector', partition: null, same_start: false };
    const cases = [
      { how: 'resolve', answer: FOUND, note: '無分割表，磁區 512 位元組，0 個分割區；深度搜尋找到 0 個磁碟區。' },
      { how: 'reject', answer: 'Read error: Input/output error', note: '分割區讀取失敗：Read error: Input/output error' },
      {
        how: 'resolve',
        cancel: true,
        answer: { ...FOUND, unreadable_bytes: 4096, unreadable_ranges: 2, stopped: true, searched: 512 * MiB, found: [NTFS] },
        note: '無分割表，磁區 512 位元組，0 個分割區；深度搜尋已取消，只搜尋了前 512.0 MB，其中找到 1 個磁碟區，其後未搜尋。有 4.00 KB（2 段）讀取失敗，已當作零處理。',
        status: { text: '已取消深度搜尋：在已搜尋的部分找到 1 個磁碟區。', kind: 'cancelled' },
      },
    ];
    for (const c of cases) {
      const name = `${c.how}${c.cancel ? ' after cancel' : ''}`;
      const { page, context } = await open();
      await page.fill('#sourcePath', '/dev/sdb');
      await page.click('#deepSearchPartitions');
      const [call] = await calls(page);
      const { jobId, ...rest } = call.args[1];
      assert.deepEqual([call.args[0], rest], ['list_partitions', { filePath: '/dev/sdb', deep: true }], name);
      assert.match(jobId, /^deep-/);
      assert.deepEqual(await jobRows(page), [{ id: jobId, state: 'running', label: '深度搜尋進度', width: '0%', text: '準備中…', cancel: '✕ 取消', cancelDisabled: false }]);
      await emit(page, { jobId, phase: 'deep_search', done: 512 * MiB, total: GiB });
      const [row] = await jobRows(page);
      assert.equal(row.width, '50%', name);
      assert.match(row.text, /^512\.0 MB \/ 1\.00 GB（50\.0%）/, name);
      if (c.cancel) {
        await page.click('#jobList .job-cancel');
        assert.deepEqual((await calls(page))[1], { ns: 'jobs', op: 'cancel', args: [jobId] }, name);
        await settle(page, 1, 'resolve', true);
      }
      await settle(page, 0, c.how, c.answer);
      await waitUntil(page, () => !document.getElementById('deepSearchPartitions').disabled);
      assert.equal(await listeners(page), 0, name);
      assert.equal(await page.textContent('#partitionNote'), c.note, name);
      if (c.cancel) {
        const [stopped] = await jobRows(page);
        assert.deepEqual([stopped.state, stopped.label, stopped.cancel], ['cancelled', '已取消', null], name);
        assert.deepEqual(await status(page), c.status, name);
        assert.deepEqual(await page.$$eval('#partitionList .part-row', (list) => list.length), 1, `${name}: the find before the stop is listed`);
      } else {
        assert.deepEqual(await jobRows(page), [], name);
        assert.equal(await listShown(page), false, name);
      }
      await context.close();
    }
  });

  it('keeps eight tree rows visible at 800 x 600 while a job runs', async () => {
    const { page } = await open({ viewport: { width: 800, height: 600 } });
    const listing = Array.from({ length: 12 }, (_, i) => `/f${i}.bin\tFile\tAllocated\tsize=1\tid=${i}`).join('\n');
    await page.click('#runRealScan');
    await settle(page, 0, 'resolve', { report: NTFS_FILES, vfs: listing });
    await waitEnabled(page, 'runRealScan');
    await page.click('#runRealExtract');
    const { jobId } = (await calls(page))[1].args[1];
    await emit(page, { jobId, phase: 'ntfs', done: 3 * MiB, total: 10 * MiB });
    const visible = await page.evaluate(() => {
      const body = document.getElementById('treeBody').getBoundingClientRect();
      return [...document.querySelectorAll('#treeBody .tree-row')]
        .filter((row) => { const r = row.getBoundingClientRect(); return r.top >= body.top && r.bottom <= body.bottom + 0.5; }).length;
    });
    await page.screenshot({ path: screenshotPath('jobs-800x600.png') });
    assert.ok(visible >= 8, `${visible} rows visible`);
  });
});
