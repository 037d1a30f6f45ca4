// The workbench page inside a stand-in for the desktop shell: a bridge object
// injected before the page loads whose calls stay pending until the test
// settles them, so that every state in between can be checked.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import {
  details, launchBrowser, metrics, openPage, screenshotPath, setTexts, startPageServer, status, treeRows,
} from '../lib/harness.mjs';

const NAMESPACE_MESSAGE = (ns) => `WebKitGTK ${ns} API 尚未載入，請重新開啟桌面 App；若是用瀏覽器開啟 HTML，真實掃描/復原不可用。`;
const BRIDGE_BUTTONS = ['runRealScan', 'runRealExtract', 'browseSource', 'browseOutput'];

// Runs in the page before its own script. Every bridge call is recorded with
// the functions that settle its promise. The mode table query is answered
// apart (with `modes`: an array resolves, a string rejects; without it the
// query waits for __stub.answerModes), so that the calls of a test keep their
// indices.
function installStub({ namespaces, delay, modes }) {
  window.__stub = { calls: [], modeQueries: [] };
  const record = (ns, op, args) => new Promise((resolve, reject) => {
    window.__stub.calls.push({ ns, op, args, resolve, reject });
  });
  const askModes = (args) => {
    window.__stub.modeQueries.push(args);
    if (modes === undefined) return new Promise((resolve) => { window.__stub.answerModes = resolve; });
    return typeof modes === 'string' ? Promise.reject(modes) : Promise.resolve(modes);
  };
  const invoke = (command, args) => (command === 'list_recovery_modes' ? askModes(args) : record('core', 'invoke', [command, args]));
  const bridge = {};
  if (namespaces.includes('core')) bridge.core = { invoke };
  if (namespaces.includes('dialog')) {
    bridge.dialog = { open: (options) => record('dialog', 'open', [options]), save: (options) => record('dialog', 'save', [options]) };
  }
  if (delay === undefined) window.__VARNO__ = bridge;
  else setTimeout(() => { window.__VARNO__ = bridge; }, delay);
}

let server;
let browser;
const opened = [];

async function open({ namespaces = ['core', 'dialog'], delay, viewport, clock = false, modes } = {}) {
  const context = await browser.newContext({ viewport: viewport || { width: 1440, height: 900 } });
  const requests = [];
  context.on('request', (request) => requests.push(request.url()));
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
  await page.addInitScript(installStub, { namespaces, delay, modes });
  await page.goto(server.url);
  const session = { context, page, requests, alerts, errors };
  opened.push(session);
  return session;
}

const SCAN_DISCARDED = '掃描期間已切換模式或重新載入範例，本次掃描結果已捨棄；請重新執行真實掃描。';

const calls = (page) => page.evaluate(() => window.__stub.calls.map(({ ns, op, args }) => ({ ns, op, args })));

async function settle(page, index, how, value) {
  await page.evaluate(([i, h, v]) => {
    const call = window.__stub.calls[i];
    if (h === 'resolve') call.resolve(v);
    else if (h === 'reject') call.reject(v);
    else call.reject(new Error(v));
  }, [index, how, value]);
}

async function button(page, id) {
  return page.$eval(`#${id}`, (el) => ({ label: el.textContent, disabled: el.disabled }));
}

const waitEnabled = (page, id) => page.waitForFunction((i) => !document.getElementById(i).disabled, id);

// Runs a real scan whose call is the index-th bridge call and answers it.
async function scan(page, index, answer) {
  await page.click('#runRealScan');
  await settle(page, index, 'resolve', answer);
  await waitEnabled(page, 'runRealScan');
}

const visibleButtons = (page) => page.evaluate((ids) => ids.map((id) => {
  const el = document.getElementById(id);
  return !el.hidden && getComputedStyle(el).display !== 'none';
}), BRIDGE_BUTTONS);

const selectedRows = (page) => page.$$eval('#treeBody .tree-row', (rows) => rows.flatMap((row, i) => (row.classList.contains('selected') ? [i] : [])));
const texts = (page) => page.evaluate(() => [document.getElementById('reportInput').value, document.getElementById('vfsInput').value]);

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  const outside = opened.flatMap(({ requests }) => requests).filter((url) => new URL(url).origin !== server.origin);
  assert.deepEqual(outside, [], 'requests left the page\'s origin');
  assert.deepEqual(opened.flatMap(({ errors }) => errors.map(String)), [], 'script errors');
});

// An exFAT scan answer in the command's own shapes: a twelve-line report without
// a final line feed, a listing whose every line ends with one.
const EXFAT_REPORT = 'exFAT Volume Report\nbytes_per_sector: 512\nsectors_per_cluster: 8\ncluster_size: 4096\nfat_offset: 2048\nfat_length: 16\n'
  + 'cluster_heap_offset: 4096\ncluster_count: 1000\nrecords_scanned: 4\nfiles: 3\ndeleted: 1\nextractable_files: 4';
const EXFAT_LISTING = '/docs\tDirectory\tAllocated\tsize=-\tid=2097216\n'
  + '/docs/a.txt\tFile\tDeleted\tsize=20\tid=2097312\n'
  + '/big.bin\tFile\tAllocated\tsize=3145728\tid=2097248\n'
  + '/$ORPHANS/lost.txt\tFile\tDeleted\tsize=4096\tid=77\n';
// An NTFS scan report: eighteen lines, each ended by a line feed.
const NTFS_REPORT = 'NTFS Scan Report\nbytes_per_sector: 512\nsectors_per_cluster: 8\ncluster_size: 4096\ntotal_sectors: 16384\n'
  + 'total_size_bytes: 8388608\nmft_lcn: 4\nmft_offset: 16384\nfile_record_size: 1024\nrecords_scanned: 100\nvfs_entries: 14\n'
  + 'files: 9\ndirectories: 5\nallocated: 12\ndeleted: 2\norphaned: 0\nextractable_files: 3\ndata_run_count: 4\n';
const NTFS_LISTING = '/Documents\tDirectory\tAllocated\tsize=-\tid=5\n/Documents/a.txt\tFile\tDeleted\tsize=20\tid=40\n';
const NTFS_FILES = '/root\tDirectory\tAllocated\tsize=-\tid=5\n/root/report.txt\tFile\tDeleted\tsize=20\tid=64\n'
  + '/root/hello.bin\tFile\tAllocated\tsize=10240\tid=1\n/root/sub\tDirectory\tAllocated\tsize=-\tid=66\n';
const CARVER_LISTING = '/carved_100_108.png\tFile\tAllocated\tsize=108\tid=100\n/carved_20480_523040.mp4\tFile\tAllocated\tsize=523040\tid=20480\n';
const SUCCESS = '✓ 成功復原 NTFS 檔案！\n輸出路徑：/media/usb/hello.bin\n雜湊清單：/media/usb/hello.bin.manifest.txt\n大小：10240 位元組\n'
  + 'SHA-256：0d5a3d5a1c2e4b3f8f0c8b0e6d1c4a0f1e2d3c4b5a69788796a5b4c3d2e1f001';

describe('the page with the desktop bridge', () => {
  it('shows the four bridge buttons when the bridge is there at start', async () => {
    const { page, alerts } = await open();
    assert.deepEqual(await visibleButtons(page), [true, true, true, true]);
    assert.deepEqual(await calls(page), []);
    assert.deepEqual(alerts, []);
  });

  it('looks for the bridge at start, 100 ms and 500 ms later, and never after', async () => {
    const cases = [
      { delay: 50, hiddenUntil: 99, shownAt: 100 },
      { delay: 300, hiddenUntil: 499, shownAt: 500 },
      { delay: 700, hiddenUntil: 5000 },
    ];
    for (const c of cases) {
      const { page, context } = await open({ delay: c.delay, clock: true });
      await page.clock.runFor(c.hiddenUntil);
      assert.deepEqual(await visibleButtons(page), [false, false, false, false], `bridge at ${c.delay} ms`);
      if (c.shownAt) {
        await page.clock.runFor(c.shownAt - c.hiddenUntil);
        assert.deepEqual(await visibleButtons(page), [true, true, true, true], `bridge at ${c.delay} ms`);
        await setTexts(page, { listing: '' });
        assert.deepEqual(await visibleButtons(page), [true, true, true, true], 'buttons once shown stay shown');
      }
      await context.close();
    }
  });

  it('runs a real scan: pending state, then text areas, tiles, tree, details and status', async () => {
    const { page, alerts } = await open();
    await page.click('#btnModeExfat');
    await page.fill('#sourcePath', '  /media/disk image.img \t');
    await page.click('#runRealScan');
    assert.deepEqual(await calls(page), [{ ns: 'core', op: 'invoke', args: ['run_recovery_scan', { filePath: '/media/disk image.img', mode: 'exfat', offset: 0, count: 100 }] }]);
    assert.deepEqual(await button(page, 'runRealScan'), { label: '⚡️ 掃描中...', disabled: true });
    assert.deepEqual(await status(page), { text: '掃描中...', kind: '' });
    for (const id of ['runRealExtract', 'browseSource', 'browseOutput', 'parseInputs', 'copyCommand']) {
      assert.equal((await button(page, id)).disabled, false, id);
    }

    await settle(page, 0, 'resolve', { report: EXFAT_REPORT, vfs: EXFAT_LISTING });
    await waitEnabled(page, 'runRealScan');
    assert.deepEqual(await texts(page), [EXFAT_REPORT, EXFAT_LISTING]);
    assert.deepEqual(await metrics(page), ['4', '3', '1', '0', 'No volume loaded', '']);
    assert.deepEqual(await treeRows(page), [
      ['/docs', 'Allocated', '-'], ['/docs/a.txt', 'Deleted', '20 B'], ['/big.bin', 'Allocated', '3.00 MB'], ['/$ORPHANS/lost.txt', 'Deleted', '4.00 KB'],
    ]);
    assert.equal(await page.textContent('#entryCount'), '4 個項目');
    assert.deepEqual(await details(page), [['檔案路徑', '/docs/a.txt'], ['項目首部偏移 ID', '2097312'], ['節點類型', 'File'], ['分配狀態', 'Deleted'], ['檔案大小', '20 B']]);
    assert.deepEqual(await status(page), { text: '掃描成功，已載入真實數據。', kind: 'ok' });
    assert.deepEqual(alerts, ['✓ 掃描成功！已自動加載實體/映像檔的真實數據。']);
    assert.deepEqual(await button(page, 'runRealScan'), { label: '⚡️ 執行真實掃描', disabled: false });
    // The output name follows the selected file, in the output field's directory.
    assert.equal(await page.inputValue('#outputPath'), '/tmp/a.txt');
    assert.equal(await page.textContent('#commandPreview'),
      "data-recovery-cli exfat-extract --file '  /media/disk image.img \t' --entry-id 2097312 --output /tmp/a.txt");
    assert.equal(await page.textContent('#listingOrigin'), '真實掃描');
  });

  it('discards a scan answer that arrives after a mode switch or the sample loader, and says so', async () => {
    const cases = [
      { name: 'another mode', then: '#btnModeNtfs', shown: 'NTFS 磁碟分析診斷' },
      { name: 'the same mode again', then: '#btnModeCarver', shown: 'File Carving 彫刻模式' },
      { name: 'the sample loader', then: '#loadSampleData', shown: 'File Carving 彫刻模式' },
    ];
    for (const c of cases) {
      const { page, alerts, context } = await open();
      await page.click('#btnModeCarver');
      await page.click('#runRealScan');
      assert.equal((await calls(page))[0].args[1].mode, 'carver', c.name);
      await page.click(c.then);
      const before = [await texts(page), await treeRows(page)];
      await settle(page, 0, 'resolve', { report: NTFS_REPORT, vfs: NTFS_LISTING });
      await waitEnabled(page, 'runRealScan');
      assert.equal(await page.textContent('#modeTitle'), c.shown, c.name);
      assert.deepEqual([await texts(page), await treeRows(page)], before, c.name);
      assert.deepEqual(await status(page), { text: SCAN_DISCARDED, kind: 'error' }, c.name);
      assert.deepEqual(alerts, [SCAN_DISCARDED], c.name);
      assert.equal(await page.textContent('#listingOrigin'), '範例資料', c.name);
      await context.close();
    }
  });

  it('shows a failed scan\'s error text unchanged and keeps what was shown', async () => {
    const cases = [
      { how: 'reject', error: '找不到指定的來源映像檔或設備：/nope/x.img' },
      { how: 'reject', error: 'invalid args `offset` for command `run_recovery_scan`: command run_recovery_scan missing required key offset' },
      { how: 'reject', error: 'Read error: I/O error: <b>Input/output error</b> (os error 5)\nsecond line' },
      { how: 'reject', error: '' },
      { how: 'error', error: 'the bridge threw' },
      { how: 'resolve', value: { report: 'half' }, error: '掃描結果缺少 report 或 vfs 文字' },
    ];
    const { page, alerts } = await open();
    await page.click('#treeBody .tree-row:nth-child(3)');
    const before = [await texts(page), await treeRows(page), await selectedRows(page), await details(page)];
    for (const [i, c] of cases.entries()) {
      alerts.length = 0;
      await page.click('#runRealScan');
      await settle(page, i, c.how, c.value ?? c.error);
      await waitEnabled(page, 'runRealScan');
      assert.deepEqual(await status(page), { text: `掃描失敗：${c.error}`, kind: 'error' }, c.error);
      assert.deepEqual(alerts, [`❌ 掃描失敗：\n${c.error}`], c.error);
      assert.deepEqual(await button(page, 'runRealScan'), { label: '⚡️ 執行真實掃描', disabled: false });
      assert.deepEqual([await texts(page), await treeRows(page), await selectedRows(page), await details(page)], before, c.error);
    }
    // The hostile text went into the status line as text.
    assert.equal(await page.evaluate(() => document.querySelectorAll('#actionStatus *').length), 0);
  });

  it('refuses an extraction without a selection or of a directory, without calling the bridge', async () => {
    const { page, alerts } = await open();
    await setTexts(page, { listing: '' });
    await page.click('#runRealExtract');
    await setTexts(page, { listing: '/root\tDirectory\tAllocated\tsize=-\tid=5\n/root/a\tFile\tAllocated\tsize=1\tid=6' });
    await page.click('#treeBody .tree-row:nth-child(1)');
    await page.click('#runRealExtract');
    assert.deepEqual(alerts, [
      '請先從左側列表中選擇一個要復原的檔案項目！',
      '不支援直接對目錄進行提取，請在列表選擇一個「File」類型的檔案進行復原！',
    ]);
    assert.deepEqual(await calls(page), []);
    assert.deepEqual(await status(page), { text: '', kind: '' });
    assert.deepEqual(await button(page, 'runRealExtract'), { label: '💾 執行真實復原', disabled: false });
  });

  it('runs a real extraction of the selected entry and shows the message or the error unchanged', async () => {
    const { page, alerts } = await open();
    await scan(page, 0, { report: NTFS_REPORT, vfs: NTFS_FILES });
    alerts.length = 0;
    await page.click('#treeBody .tree-row:nth-child(3)');
    await page.fill('#outputPath', '  /media/usb/hello.bin ');
    await page.click('#runRealExtract');
    assert.deepEqual((await calls(page))[1], {
      ns: 'core', op: 'invoke',
      args: ['run_recovery_extract', { filePath: 'fixtures/images/ntfs_volume_extract.bin', mode: 'ntfs', offset: 0, selectedId: '1', outputPath: '/media/usb/hello.bin' }],
    });
    assert.deepEqual(await button(page, 'runRealExtract'), { label: '💾 復原中...', disabled: true });
    assert.deepEqual(await status(page), { text: '復原中...', kind: '' });
    assert.equal((await button(page, 'runRealScan')).disabled, false);
    await settle(page, 1, 'resolve', SUCCESS);
    await waitEnabled(page, 'runRealExtract');
    assert.deepEqual(await status(page), { text: SUCCESS, kind: 'ok' });
    assert.deepEqual(alerts, [SUCCESS]);
    assert.deepEqual(await button(page, 'runRealExtract'), { label: '💾 執行真實復原', disabled: false });

    // Carved files go by their start offset; the failure text comes back unchanged.
    await page.click('#btnModeCarver');
    await scan(page, 2, { report: 'Carver Scan Complete', vfs: CARVER_LISTING });
    alerts.length = 0;
    await page.click('#treeBody .tree-row:nth-child(2)');
    await page.click('#runRealExtract');
    assert.deepEqual((await calls(page))[3].args, ['run_recovery_extract', { filePath: 'fixtures/images/damaged_disk.bin', mode: 'carver', offset: 0, selectedId: '20480', outputPath: '/tmp/carved_20480_523040.mp4' }]);
    const error = '輸出路徑不可位於來源映像所在的目錄：/tmp/carved_20480_523040.mp4';
    await settle(page, 3, 'reject', error);
    await waitEnabled(page, 'runRealExtract');
    assert.deepEqual(await status(page), { text: `復原失敗：${error}`, kind: 'error' });
    assert.deepEqual(alerts, [`❌ 復原失敗：\n${error}`]);
  });

  it('disables each of the two buttons only while its own call is pending', async () => {
    const { page } = await open();
    await scan(page, 0, { report: NTFS_REPORT, vfs: NTFS_FILES });
    await page.click('#runRealScan');
    await page.click('#runRealExtract');
    assert.deepEqual((await calls(page)).map(({ args }) => args[0]), ['run_recovery_scan', 'run_recovery_scan', 'run_recovery_extract']);
    assert.deepEqual([(await button(page, 'runRealScan')).disabled, (await button(page, 'runRealExtract')).disabled], [true, true]);
    await settle(page, 2, 'resolve', SUCCESS);
    await waitEnabled(page, 'runRealExtract');
    assert.deepEqual(await button(page, 'runRealScan'), { label: '⚡️ 掃描中...', disabled: true });
    // The user can still switch modes and edit while the scan runs.
    await page.click('#btnModeApfs');
    await page.fill('#sourcePath', '/dev/disk9');
    assert.equal(await page.textContent('#commandPreview'), 'data-recovery-cli apfs-info --file /dev/disk9');
    await settle(page, 1, 'reject', 'late');
    await waitEnabled(page, 'runRealScan');
    assert.deepEqual(await button(page, 'runRealScan'), { label: '⚡️ 執行真實掃描', disabled: false });
  });

  it('browses for the source and the output through the dialogs', async () => {
    const { page, alerts } = await open();
    const field = (id) => page.inputValue(`#${id}`);

    await page.click('#browseSource');
    await settle(page, 0, 'resolve', '/dev/disk4');
    await page.waitForFunction(() => document.getElementById('actionStatus').textContent !== '');
    assert.equal(await field('sourcePath'), '/dev/disk4');
    assert.deepEqual(await status(page), { text: '已選擇來源路徑。', kind: 'ok' });
    assert.match(await page.textContent('#commandPreview'), /--file \/dev\/disk4 /);

    await page.click('#browseSource');
    await settle(page, 2, 'resolve', ['/Volumes/My Disk/b.img', '/other.img']);
    await page.waitForFunction(() => document.getElementById('sourcePath').value !== '/dev/disk4');
    assert.equal(await field('sourcePath'), '/Volumes/My Disk/b.img');
    assert.match(await page.textContent('#commandPreview'), /--file '\/Volumes\/My Disk\/b.img' /);

    await page.fill('#outputPath', ' /tmp/a b ');
    await page.click('#browseOutput');
    await settle(page, 4, 'resolve', '/media/usb/out.bin');
    await page.waitForFunction(() => document.getElementById('outputPath').value === '/media/usb/out.bin');
    assert.deepEqual(await status(page), { text: '已選擇輸出路徑。', kind: 'ok' });
    assert.match(await page.textContent('#commandPreview'), /--output \/media\/usb\/out.bin$/);

    // Cancelled dialogs change nothing and say nothing.
    await page.click('#browseSource');
    await settle(page, 5, 'resolve', null);
    await page.click('#browseOutput');
    await settle(page, 6, 'resolve', null);
    await page.click('#browseSource');
    await settle(page, 7, 'resolve', []);
    await page.waitForTimeout(100);
    assert.deepEqual([await field('sourcePath'), await field('outputPath')], ['/Volumes/My Disk/b.img', '/media/usb/out.bin']);
    assert.deepEqual(await status(page), { text: '已選擇輸出路徑。', kind: 'ok' });
    assert.deepEqual(alerts, []);

    // Each chosen source had its partitions listed; cancelled dialogs list nothing.
    assert.deepEqual((await calls(page)).filter(({ ns }) => ns === 'core').map(({ args }) => args), [
      ['list_partitions', { filePath: '/dev/disk4' }],
      ['list_partitions', { filePath: '/Volumes/My Disk/b.img' }],
    ]);
    assert.deepEqual((await calls(page)).filter(({ ns }) => ns === 'dialog').map(({ op, args }) => [op, args[0]]), [
      ['open', { title: '選擇來源磁碟映像或設備', multiple: false }],
      ['open', { title: '選擇來源磁碟映像或設備', multiple: false }],
      ['save', { title: '選擇輸出復原檔案路徑', defaultPath: ' /tmp/a b ' }],
      ['open', { title: '選擇來源磁碟映像或設備', multiple: false }],
      ['save', { title: '選擇輸出復原檔案路徑', defaultPath: '/media/usb/out.bin' }],
      ['open', { title: '選擇來源磁碟映像或設備', multiple: false }],
    ]);

    // Failures of the dialogs.
    await page.click('#browseSource');
    await settle(page, 8, 'reject', 'GtkFileChooser failed');
    await page.waitForFunction(() => document.getElementById('actionStatus').dataset.kind === 'error');
    assert.deepEqual(await status(page), { text: '來源瀏覽失敗：GtkFileChooser failed', kind: 'error' });
    await page.click('#browseOutput');
    await settle(page, 9, 'error', 'no portal');
    await page.waitForFunction(() => document.getElementById('actionStatus').textContent.startsWith('輸出'));
    assert.deepEqual(await status(page), { text: '輸出瀏覽失敗：no portal', kind: 'error' });
    assert.deepEqual(alerts, ['來源瀏覽失敗：\nGtkFileChooser failed', '輸出瀏覽失敗：\nno portal']);
    assert.deepEqual([await field('sourcePath'), await field('outputPath')], ['/Volumes/My Disk/b.img', '/media/usb/out.bin']);
  });

  it('tells the user when a namespace of the bridge is missing and calls nothing', async () => {
    const cases = [
      { namespaces: ['core'], buttons: ['browseSource', 'browseOutput'], missing: 'dialog' },
      { namespaces: ['dialog'], buttons: ['runRealScan', 'runRealExtract'], missing: 'core' },
      { namespaces: [], buttons: ['runRealScan', 'browseOutput'], missing: null },
    ];
    for (const c of cases) {
      const { page, alerts, context } = await open({ namespaces: c.namespaces });
      assert.deepEqual(await visibleButtons(page), [true, true, true, true]);
      // No selection either: the namespace check comes first.
      await setTexts(page, { listing: '' });
      const expected = [];
      for (const id of c.buttons) {
        await page.click(`#${id}`);
        const ns = c.missing || (id === 'runRealScan' ? 'core' : 'dialog');
        expected.push(NAMESPACE_MESSAGE(ns));
        assert.deepEqual(await status(page), { text: NAMESPACE_MESSAGE(ns), kind: 'error' });
        assert.equal((await button(page, id)).disabled, false);
      }
      assert.deepEqual(alerts, expected);
      assert.deepEqual(await calls(page), []);
      await context.close();
    }
  });
});

const REFUSE_SAMPLE = '目前列表為內建範例資料，並非真實掃描結果，無法復原！請先執行真實掃描。';
const REFUSE_EDITED = '列表內容已手動修改，與真實掃描結果不符，無法復原！請重新執行真實掃描。';
const refuseStale = (what) => `掃描後已變更${what}，目前列表已過期，無法復原！請重新執行真實掃描。`;
const SCANNED = { report: NTFS_REPORT, vfs: NTFS_FILES };

const extractCalls = async (page) => (await calls(page)).filter(({ args }) => args[0] === 'run_recovery_extract').map(({ args }) => args[1]);

// How the page marks the listing and the recover button.
const marks = (page) => page.evaluate(() => {
  const extract = document.getElementById('runRealExtract');
  return {
    origin: document.getElementById('listingOrigin').textContent,
    dimmed: document.getElementById('treeBody').classList.contains('listing-stale'),
    blocked: extract.classList.contains('btn-blocked'),
    reason: extract.title,
  };
});

// Presses the recover button and expects it to refuse with the message, calling nothing.
async function expectRefusal(page, alerts, message, label) {
  alerts.length = 0;
  const before = await extractCalls(page);
  await page.click('#runRealExtract');
  assert.deepEqual(await extractCalls(page), before, `${label}: nothing is recovered`);
  assert.deepEqual(await status(page), { text: message, kind: 'error' }, label);
  assert.deepEqual(alerts, [message], label);
  assert.deepEqual(await button(page, 'runRealExtract'), { label: '💾 執行真實復原', disabled: false }, label);
}

describe('recovery acts only on the scan the listing came from', () => {
  it('never recovers sample rows, and says why', async () => {
    const cases = [
      { name: 'the startup samples', steps: async () => {} },
      { name: 'samples of another mode', steps: async (page) => page.click('#btnModeCarver') },
      {
        name: 'samples left on screen after a failed scan',
        steps: async (page) => {
          await page.click('#runRealScan');
          await settle(page, 0, 'reject', '找不到指定的來源映像檔或設備：/nope.img');
          await waitEnabled(page, 'runRealScan');
        },
      },
      { name: 'the sample loader after a real scan', steps: async (page) => { await scan(page, 0, SCANNED); await page.click('#loadSampleData'); } },
      { name: 'a mode switch after a real scan, and back', steps: async (page) => { await scan(page, 0, SCANNED); await page.click('#btnModeExfat'); await page.click('#btnModeNtfs'); } },
    ];
    for (const c of cases) {
      const { page, alerts, context } = await open();
      await c.steps(page);
      // A file row is selected, so only the origin stands in the way.
      assert.equal((await details(page))[2][1], 'File', c.name);
      assert.deepEqual(await marks(page), { origin: '範例資料', dimmed: false, blocked: true, reason: REFUSE_SAMPLE }, c.name);
      await expectRefusal(page, alerts, REFUSE_SAMPLE, c.name);
      await context.close();
    }
  });

  it('marks a scan stale when its source, offset or listing changes, and refuses to recover from it', async () => {
    const cases = [
      { name: 'source path edited', steps: (page) => page.fill('#sourcePath', '/images/other.img'), origin: '已過期', message: refuseStale('來源路徑') },
      { name: 'source path typed into', steps: (page) => page.type('#sourcePath', 'x'), origin: '已過期', message: refuseStale('來源路徑') },
      {
        name: 'source chosen in the dialog',
        steps: async (page) => {
          await page.click('#browseSource');
          await settle(page, 1, 'resolve', '/dev/sdc');
          await page.waitForFunction(() => document.getElementById('sourcePath').value === '/dev/sdc');
        },
        origin: '已過期',
        message: refuseStale('來源路徑'),
      },
      { name: 'offset switched', steps: (page) => page.fill('#volumeOffset', '1048576'), origin: '已過期', message: refuseStale('起始偏移') },
      { name: 'offset no longer a number', steps: (page) => page.fill('#volumeOffset', 'abc'), origin: '已過期', message: refuseStale('起始偏移') },
      {
        name: 'source and offset both',
        steps: async (page) => { await page.fill('#volumeOffset', '512'); await page.fill('#sourcePath', '/dev/sdd'); },
        origin: '已過期',
        message: refuseStale('來源路徑、起始偏移'),
      },
      {
        name: 'listing edited and parsed again',
        steps: (page) => setTexts(page, { listing: NTFS_FILES.replace('id=64', 'id=65') }),
        origin: '已手動修改',
        message: REFUSE_EDITED,
      },
    ];
    for (const c of cases) {
      const { page, alerts, context } = await open();
      await scan(page, 0, SCANNED);
      assert.deepEqual(await marks(page), { origin: '真實掃描', dimmed: false, blocked: false, reason: '' }, c.name);
      await c.steps(page);
      assert.deepEqual(await marks(page), { origin: c.origin, dimmed: c.origin === '已過期', blocked: true, reason: c.message }, c.name);
      assert.equal(await page.getAttribute('#listingOrigin', 'title'), c.message, c.name);
      await expectRefusal(page, alerts, c.message, c.name);
      await context.close();
    }
    // The stale mark in a picture.
    const { page } = await open({ viewport: { width: 1000, height: 800 } });
    await scan(page, 0, SCANNED);
    await page.fill('#sourcePath', '/images/other.img');
    await page.mouse.move(0, 799);
    await page.screenshot({ path: screenshotPath('bridge-stale-1000x800.png') });
  });

  it('shows a scan answer that arrives after its source was edited as stale', async () => {
    const { page, alerts } = await open();
    await page.click('#runRealScan');
    await page.fill('#sourcePath', '/images/typed-meanwhile.img');
    await settle(page, 0, 'resolve', SCANNED);
    await waitEnabled(page, 'runRealScan');
    assert.deepEqual((await treeRows(page)).map((row) => row[0]), ['/root', '/root/report.txt', '/root/hello.bin', '/root/sub']);
    assert.deepEqual(await marks(page), { origin: '已過期', dimmed: true, blocked: true, reason: refuseStale('來源路徑') });
    await expectRefusal(page, alerts, refuseStale('來源路徑'), 'edited during the scan');
  });

  it('recovers from the scan\'s own source, mode and offset, whatever the fields say in the same terms', async () => {
    const { page, alerts } = await open();
    await page.click('#btnModeExfat');
    await page.fill('#sourcePath', '  /images/disk.img ');
    await page.fill('#volumeOffset', '0x100000');
    await scan(page, 0, { report: EXFAT_REPORT, vfs: EXFAT_LISTING });
    assert.deepEqual((await calls(page))[0].args[1], { filePath: '/images/disk.img', mode: 'exfat', offset: 1048576, count: 100 });
    // The same source and offset written otherwise, and a parse of the unchanged texts, keep the scan current.
    await page.fill('#sourcePath', '/images/disk.img');
    await page.fill('#volumeOffset', ' 1048576 ');
    await page.click('#parseInputs');
    // A change undone makes it current again.
    await page.fill('#volumeOffset', '0');
    assert.equal((await marks(page)).origin, '已過期');
    await page.fill('#volumeOffset', '1048576');
    await page.fill('#sourcePath', '/images/disk2.img');
    await page.fill('#sourcePath', '/images/disk.img');
    assert.deepEqual(await marks(page), { origin: '真實掃描', dimmed: false, blocked: false, reason: '' });
    assert.equal(await page.getAttribute('#listingOrigin', 'title'), '掃描來源：/images/disk.img（模式 exfat，起始偏移 1048576）');
    await page.click('#treeBody .tree-row:nth-child(3)');
    await page.click('#runRealExtract');
    assert.deepEqual(await extractCalls(page), [
      { filePath: '/images/disk.img', mode: 'exfat', offset: 1048576, selectedId: '2097248', outputPath: '/tmp/big.bin' },
    ]);
    await settle(page, 1, 'resolve', SUCCESS);
    await waitEnabled(page, 'runRealExtract');
    assert.deepEqual(alerts.slice(-1), [SUCCESS]);
  });

  it('scans with the offset field as a byte count and refuses one that is not', async () => {
    const good = [['0', 0], [' 512 ', 512], ['0x200', 512], ['0X1f', 31], ['007', 7], ['9007199254740991', 9007199254740991]];
    const bad = ['', '-1', 'abc', '1.5', '1e3', '0x', '+5', '9007199254740992', '0x20000000000000'];
    const { page, alerts } = await open();
    let index = 0;
    for (const [text, offset] of good) {
      await page.fill('#volumeOffset', text);
      await scan(page, index, SCANNED);
      assert.equal((await calls(page))[index].args[1].offset, offset, text);
      index += 1;
    }
    for (const text of bad) {
      alerts.length = 0;
      await page.fill('#volumeOffset', text);
      await page.click('#runRealScan');
      const message = `起始偏移無效：「${text.trim()}」，請輸入 0 或正整數的位元組數（十六進位請加 0x）。`;
      assert.deepEqual(await status(page), { text: message, kind: 'error' }, text);
      assert.deepEqual(alerts, [message], text);
      assert.deepEqual(await button(page, 'runRealScan'), { label: '⚡️ 執行真實掃描', disabled: false }, text);
    }
    assert.equal((await calls(page)).length, good.length, 'no scan with a bad offset');
    // A mode switch puts the offset back to 0.
    await page.click('#btnModeApfs');
    assert.equal(await page.inputValue('#volumeOffset'), '0');
  });

  it('suggests the output name from the selected entry, in the output field\'s directory', async () => {
    const { page } = await open();
    await scan(page, 0, SCANNED);
    const output = () => page.inputValue('#outputPath');
    // The first file is selected by the scan.
    assert.equal(await output(), '/tmp/report.txt');
    await page.fill('#outputPath', '/media/usb/rescue/first.bin');
    await page.click('#runRealExtract');
    await settle(page, 1, 'resolve', SUCCESS);
    await waitEnabled(page, 'runRealExtract');
    // A second entry gets its own name, so its recovery does not meet the first one's file.
    await page.click('#treeBody .tree-row:nth-child(3)');
    assert.equal(await output(), '/media/usb/rescue/hello.bin');
    assert.match(await page.textContent('#commandPreview'), / --record 1 --output \/media\/usb\/rescue\/hello.bin$/);
    await page.click('#runRealExtract');
    await settle(page, 2, 'resolve', SUCCESS);
    await waitEnabled(page, 'runRealExtract');
    assert.deepEqual((await extractCalls(page)).map(({ selectedId, outputPath }) => [selectedId, outputPath]),
      [['64', '/media/usb/rescue/first.bin'], ['1', '/media/usb/rescue/hello.bin']]);
    // A directory leaves the output alone.
    await page.click('#treeBody .tree-row:nth-child(4)');
    assert.equal(await output(), '/media/usb/rescue/hello.bin');

    const cases = [
      { field: ' /media/usb/out.bin ', path: '/root/report.txt', expected: '/media/usb/report.txt' },
      { field: 'bare-name.bin', path: '/root/report.txt', expected: '/tmp/report.txt' },
      { field: '', path: '/root/report.txt', expected: '/tmp/report.txt' },
      { field: '/out/', path: '/', id: '7', expected: '/out/recovered_7.bin' },
      { field: '/out/x', path: '/a/..', id: '9', expected: '/out/recovered_9.bin' },
      { field: '/out/x', path: '/a/.', id: 'a b', expected: '/out/recovered_a_b.bin' },
      { field: '/out/x', path: '/$ORPHANS/\u0001name.txt', expected: '/out/_name.txt' },
    ];
    for (const c of cases) {
      await setTexts(page, { listing: `/d\tDirectory\tAllocated\tid=3\n${c.path}\tFile\tAllocated\tsize=1\tid=${c.id ?? '8'}` });
      await page.fill('#outputPath', c.field);
      await page.click('#treeBody .tree-row:nth-child(2)');
      assert.equal(await output(), c.expected, JSON.stringify(c));
    }
  });

  it('shows at least eight tree rows at the window\'s 800×600 start size', async () => {
    const { page } = await open({ viewport: { width: 800, height: 600 } });
    const listing = Array.from({ length: 12 }, (_, i) => `/Documents/file_${i}.txt\tFile\t${i % 3 ? 'Allocated' : 'Deleted'}\tsize=${1000 * i}\tid=${40 + i}`).join('\n');
    await scan(page, 0, { report: NTFS_REPORT, vfs: listing });
    await page.mouse.move(0, 599);
    await page.evaluate(() => document.fonts.ready);
    const seen = await page.evaluate(() => {
      const body = document.getElementById('treeBody').getBoundingClientRect();
      const rows = [...document.querySelectorAll('#treeBody .tree-row')].map((row) => row.getBoundingClientRect());
      const inView = (id) => {
        const box = document.getElementById(id).getBoundingClientRect();
        return box.top >= 0 && box.bottom <= window.innerHeight;
      };
      return {
        whole: rows.filter((row) => row.top >= body.top - 0.5 && row.bottom <= body.bottom + 0.5).length,
        scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
        fields: ['sourcePath', 'volumeOffset', 'outputPath', 'runRealScan', 'runRealExtract'].map(inView),
      };
    });
    await page.screenshot({ path: screenshotPath('bridge-scanned-800x600.png') });
    assert.ok(seen.whole >= 8, `${seen.whole} whole rows in view`);
    assert.deepEqual(seen.scroll, [800, 600], 'the body itself must not scroll');
    assert.deepEqual(seen.fields, [true, true, true, true, true], 'paths, offset and the two buttons in view');
  });
});

describe('what a scan asks for', () => {
  it('asks NTFS for the chosen record count, the whole MFT by default, and other modes for 100', async () => {
    const { page } = await open();
    const cases = [
      { mode: '#btnModeNtfs', shown: true, count: 'all' },
      { mode: '#btnModeNtfs', choose: '100', shown: true, count: 100 },
      { mode: '#btnModeNtfs', choose: '10000', shown: true, count: 10000 },
      // The choice is the user's: a mode switch and the sample loader keep it.
      { mode: '#btnModeExfat', shown: false, count: 100 },
      { mode: '#btnModeCarver', choose: 'all', shown: false, count: 100 },
      { mode: '#btnModeNtfs', reload: true, shown: true, count: 'all' },
      { mode: '#btnModeApfs', shown: false, count: 100 },
    ];
    assert.deepEqual(await page.$$eval('#recordCount option', (options) => options.map((o) => [o.value, o.textContent, o.selected])),
      [['100', '前 100 筆記錄', false], ['10000', '前 10,000 筆記錄', false], ['all', '整個 MFT（全部記錄）', true]]);
    for (const [i, c] of cases.entries()) {
      await page.click(c.mode);
      if (c.choose && c.shown) await page.selectOption('#recordCount', c.choose);
      if (c.choose && !c.shown) await page.$eval('#recordCount', (el, v) => { el.value = v; }, c.choose);
      if (c.reload) await page.click('#loadSampleData');
      assert.equal(await page.$eval('#recordCountGroup', (el) => !el.hidden && getComputedStyle(el).display !== 'none'), c.shown, JSON.stringify(c));
      await page.click('#runRealScan');
      const [command, args] = (await calls(page))[i].args;
      assert.equal(command, 'run_recovery_scan');
      assert.deepEqual(args.count, c.count, JSON.stringify(c));
      await settle(page, i, 'reject', 'stop');
      await waitEnabled(page, 'runRealScan');
    }
  });
});

describe('the mode list from the router', () => {
  const ROUTER_MODES = [
    { name: 'ntfs', title: 'NTFS', idMeaning: 'MFT record number', extracts: true },
    { name: 'exfat', title: 'exFAT', idMeaning: 'byte position of the entry set', extracts: true },
    { name: 'apfs', title: 'APFS', idMeaning: 'object id', extracts: false },
    { name: 'carver', title: 'Carver', idMeaning: 'byte offset of the carved file', extracts: true },
  ];
  const FALLBACK = [['ntfs', '💾 NTFS 掃描模式'], ['exfat', '📊 exFAT 遍歷模式'], ['apfs', '🍏 APFS 校驗模式'], ['carver', '🔍 File Carver 模式']];
  const shownModes = (page) => page.$$eval('#modeList .mode-btn', (buttons) => buttons.filter((b) => !b.hidden).map((b) => [b.dataset.mode, b.textContent]));
  const settled = (page) => page.waitForFunction(() => window.__stub.modeQueries.length === 1).then(() => page.evaluate(() => new Promise((ok) => setTimeout(ok, 0))));

  it('offers the router\'s modes in its order, asks once, and keeps the page\'s own list without an answer', async () => {
    const ext4 = { name: 'ext4', title: 'ext4', idMeaning: 'inode number', extracts: false };
    const cases = [
      { name: 'the router\'s table as it is today', modes: ROUTER_MODES, shown: FALLBACK, active: 'ntfs' },
      { name: 'a new mode, another order, APFS no longer offered', modes: [ROUTER_MODES[1], ext4, ROUTER_MODES[0], ROUTER_MODES[3]],
        shown: [FALLBACK[1], ['ext4', '🗂 ext4 模式'], FALLBACK[0], FALLBACK[3]], active: 'ntfs' },
      { name: 'the active mode not offered: the first offered is made active', modes: [ROUTER_MODES[3], ROUTER_MODES[1]],
        shown: [FALLBACK[3], FALLBACK[1]], active: 'carver' },
      { name: 'an unknown command (an older shell)', modes: 'unknown command: list_recovery_modes', shown: FALLBACK, active: 'ntfs' },
      { name: 'not a list', modes: { ntfs: true }, shown: FALLBACK, active: 'ntfs' },
      { name: 'an empty list', modes: [], shown: FALLBACK, active: 'ntfs' },
      { name: 'a name that is no mode name', modes: [ROUTER_MODES[0], { name: 'x"><b>', title: 'X' }], shown: FALLBACK, active: 'ntfs' },
      { name: 'a name twice', modes: [ROUTER_MODES[0], ROUTER_MODES[0]], shown: FALLBACK, active: 'ntfs' },
    ];
    for (const c of cases) {
      const { page, context, alerts } = await open({ modes: c.modes });
      await settled(page);
      await page.waitForTimeout(600);
      assert.deepEqual(await shownModes(page), c.shown, c.name);
      assert.equal(await page.$eval('.mode-btn.active', (b) => b.dataset.mode), c.active, c.name);
      assert.deepEqual(await page.evaluate(() => window.__stub.modeQueries), [{}], `${c.name}: asked once, with no arguments`);
      assert.deepEqual(await calls(page), [], c.name);
      assert.deepEqual(alerts, [], c.name);
      await context.close();
    }
  });

  it('keeps the scan on screen when the answer comes after it and offers the same modes', async () => {
    const { page } = await open();
    await scan(page, 0, { report: NTFS_REPORT, vfs: NTFS_FILES });
    await page.click('#treeBody .tree-row:nth-child(3)');
    const shown = async () => ({ texts: await texts(page), rows: await treeRows(page), details: await details(page),
      origin: await page.$eval('#listingOrigin', (el) => el.dataset.origin), output: await page.inputValue('#outputPath') });
    const before = await shown();
    await page.evaluate((modes) => window.__stub.answerModes(modes), ROUTER_MODES);
    await page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    assert.deepEqual(await shown(), before);
    assert.equal(before.origin, 'scan');
    assert.deepEqual(await shownModes(page), FALLBACK);
  });

  it('runs a mode it knows only from the router: generic captions, the scan command, the router\'s id meaning', async () => {
    const ext4 = { name: 'ext4', title: 'ext4', idMeaning: 'inode number', extracts: false };
    const { page } = await open({ modes: [...ROUTER_MODES, ext4] });
    await settled(page);
    await page.click('#modeList .mode-btn[data-mode="ext4"]');
    assert.equal(await page.textContent('#modeTitle'), 'ext4 掃描');
    assert.equal(await page.$eval('.mode-btn.active', (b) => b.dataset.mode), 'ext4');
    assert.equal(await page.textContent('#entryCount'), '0 個項目');
    await page.fill('#sourcePath', '/images/linux root.img');
    assert.equal(await page.textContent('#commandPreview'), "data-recovery-cli scan --file '/images/linux root.img' --mode ext4 --format text");
    await scan(page, 0, { report: 'ext4 Report\nfiles: 1', vfs: '/etc\tDirectory\tAllocated\tid=2\n/etc/passwd\tFile\tDeleted\tsize=10\tid=12\n' });
    assert.deepEqual((await calls(page))[0].args, ['run_recovery_scan', { filePath: '/images/linux root.img', mode: 'ext4', offset: 0, count: 100 }]);
    assert.deepEqual(await details(page), [['檔案路徑', '/etc/passwd'], ['inode number', '12'], ['節點類型', 'File'], ['分配狀態', 'Deleted'], ['檔案大小', '10 B']]);
    await page.click('#runRealExtract');
    assert.deepEqual((await calls(page))[1].args[1], { filePath: '/images/linux root.img', mode: 'ext4', offset: 0, selectedId: '12', outputPath: '/tmp/passwd' });
  });
});

// A listing of `count` lines made in the page: a directory every 50 lines,
// every seventh file deleted, line 1001 partly recovered; line k has id k + 64.
function longListing(count) {
  const lines = [];
  for (let k = 0; k < count; k++) {
    const dir = `/dir_${Math.floor(k / 50)}`;
    lines.push(k % 50 === 0 ? `${dir}\tDirectory\tAllocated\tsize=-\tid=${k + 64}`
      : `${dir}/file_${k}.bin\tFile\t${k % 7 === 0 ? 'Deleted' : 'Allocated'}\tsize=${k}\tid=${k + 64}${k === 1001 ? '\tmissing=0+512' : ''}`);
  }
  return `${lines.join('\n')}\n`;
}
const longPath = (k) => (k % 50 === 0 ? `/dir_${k / 50}` : `/dir_${Math.floor(k / 50)}/file_${k}.bin`);
const longStatus = (k) => (k % 50 !== 0 && k % 7 === 0 ? 'Deleted' : 'Allocated');

// Scans and answers the index-th call with a long listing made in the page.
async function scanLong(page, index, count) {
  await page.click('#runRealScan');
  await page.evaluate(([i, n, make]) => {
    // eslint-disable-next-line no-new-func
    const listing = new Function(`return (${make})`)()(n);
    window.__stub.calls[i].resolve({ report: 'NTFS Scan Report\nrecords_scanned: 1', vfs: listing });
  }, [index, count, longListing.toString()]);
  await waitEnabled(page, 'runRealScan');
}

// The tree rows in the DOM: index, path, status text, whether the status is
// drawn as deleted, the partial badge, and whether the row is wholly in view.
const drawnRows = (page) => page.evaluate(() => {
  const body = document.getElementById('treeBody').getBoundingClientRect();
  return [...document.querySelectorAll('#treeBody .tree-row')].map((row) => {
    const box = row.getBoundingClientRect();
    return {
      index: Number(row.dataset.index),
      path: row.querySelector('.tree-path').textContent,
      status: row.querySelector('.tree-status .badge').textContent,
      deleted: row.querySelector('.tree-status .badge').classList.contains('badge-danger'),
      partial: row.querySelector('.partial-badge')?.textContent ?? null,
      inView: box.top >= body.top - 0.5 && box.bottom <= body.bottom + 0.5,
      selected: row.classList.contains('selected'),
    };
  });
});
const nextFrame = (page) => page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));

// Scrolls the tree so that row `index` is in the middle of the view: the rows'
// whole height is mapped onto the scroll range.
async function scrollToRow(page, index) {
  await page.evaluate((k) => {
    const body = document.getElementById('treeBody');
    const rowHeight = document.querySelector('#treeBody .tree-row').getBoundingClientRect().height;
    const total = Number(document.getElementById('entryCount').textContent.split(' ')[0]) * rowHeight;
    const scale = (total - body.clientHeight) / (body.scrollHeight - body.clientHeight);
    body.scrollTop = Math.round((k * rowHeight - body.clientHeight / 2) / scale);
  }, index);
  await nextFrame(page);
}

describe('a listing of hundreds of thousands of entries', () => {
  const COUNT = 300000;

  it('draws only the rows in view, anywhere in the listing, with their markers', async () => {
    const { page } = await open();
    await scanLong(page, 0, COUNT);
    assert.equal(await page.textContent('#entryCount'), `${COUNT} 個項目`);
    assert.deepEqual(await details(page), [['檔案路徑', '/dir_0/file_1.bin'], ['ID / 磁軌紀錄', '65'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '1 B']]);
    // The text area holds the first thousand lines, and says so.
    const area = await page.evaluate(() => ({ value: document.getElementById('vfsInput').value, note: document.getElementById('vfsNote') }));
    assert.equal(area.value, longListing(1000).slice(0, -1));
    assert.equal(await page.$eval('#vfsNote', (el) => !el.hidden), true);
    assert.match(await page.textContent('#vfsNote'), /只顯示前 1000 行/);

    for (const at of [0, 1001, COUNT / 2, COUNT - 1]) {
      await scrollToRow(page, at);
      const rows = await drawnRows(page);
      assert.ok(rows.length > 0 && rows.length < 60, `${rows.length} rows drawn near ${at}`);
      assert.ok(rows.some((row) => row.index === at && row.inView), `row ${at} in view`);
      rows.forEach((row, i) => {
        assert.equal(row.index, rows[0].index + i, 'rows are consecutive');
        assert.deepEqual([row.path, row.status, row.deleted], [longPath(row.index), longStatus(row.index), longStatus(row.index) === 'Deleted']);
        assert.equal(row.partial, row.index === 1001 ? '⚠ 部分' : null);
      });
    }
    // The end of the scroll range shows the last row at the bottom of the view.
    await page.$eval('#treeBody', (el) => { el.scrollTop = el.scrollHeight; });
    await nextFrame(page);
    const last = (await drawnRows(page)).filter((row) => row.inView).at(-1);
    assert.equal(last.index, COUNT - 1);
  });

  it('selects a row deep in the listing without moving it, keeps it across a re-parse, and recovers it from the scan', async () => {
    const { page } = await open();
    await scanLong(page, 0, COUNT);
    await scrollToRow(page, 1001);
    const before = await page.$eval('#treeBody', (el) => el.scrollTop);
    await page.click('#treeBody .tree-row[data-index="1001"]');
    assert.equal(await page.$eval('#treeBody', (el) => el.scrollTop), before, 'the click keeps the scroll position');
    assert.deepEqual((await drawnRows(page)).filter((row) => row.selected).map((row) => row.index), [1001]);
    assert.deepEqual((await details(page)).slice(0, 2), [['檔案路徑', '/dir_20/file_1001.bin'], ['ID / 磁軌紀錄', '1065']]);
    assert.deepEqual((await details(page)).at(-1), ['無法讀取的區段（以零填補）', '0+512']);

    await page.click('#runRealExtract');
    assert.deepEqual((await calls(page))[1].args, ['run_recovery_extract',
      { filePath: 'fixtures/images/ntfs_volume_extract.bin', mode: 'ntfs', offset: 0, selectedId: '1065', outputPath: '/tmp/file_1001.bin' }]);
    await settle(page, 1, 'reject', 'stop');
    await waitEnabled(page, 'runRealExtract');

    // A re-parse reads the whole listing again, at the same scroll position.
    await page.click('#parseInputs');
    assert.equal(await page.textContent('#entryCount'), `${COUNT} 個項目`);
    assert.equal(await page.$eval('#treeBody', (el) => el.scrollTop), before);
    assert.equal(await page.$eval('#listingOrigin', (el) => el.dataset.origin), 'scan');

    // An edited text area is what a parse reads: only its lines, from the top.
    await page.fill('#vfsInput', longListing(3));
    await page.click('#parseInputs');
    assert.equal(await page.textContent('#entryCount'), '3 個項目');
    assert.equal(await page.$eval('#treeBody', (el) => el.scrollTop), 0);
    assert.equal(await page.$eval('#listingOrigin', (el) => el.dataset.origin), 'edited');
  });

  it('collapses a directory of the long listing: its run is skipped and the end is still reached', async () => {
    const { page } = await open();
    await scanLong(page, 0, COUNT);
    await page.click('#treeBody .tree-row[data-index="0"] .tree-toggle');
    const top = (await drawnRows(page)).slice(0, 5).map((row) => row.index);
    assert.deepEqual(top, [0, 50, 51, 52, 53]);
    // Row 100 is the 52nd shown row now.
    await scrollToRow(page, 51);
    await page.click('#treeBody .tree-row[data-index="100"] .tree-toggle');
    const rows = await drawnRows(page);
    assert.ok(rows.every((row) => row.index < 1 || row.index >= 50) && rows.every((row) => row.index <= 100 || row.index >= 150), 'no hidden row drawn');
    assert.ok(rows.some((row) => row.index === 100) && rows.some((row) => row.index === 150), 'the collapsed directory and the row after its run are drawn');
    await page.$eval('#treeBody', (el) => { el.scrollTop = el.scrollHeight; });
    await nextFrame(page);
    assert.equal((await drawnRows(page)).filter((row) => row.inView).at(-1).index, COUNT - 1);
    // Home, then Down: from the collapsed directory to the next shown row.
    await page.focus('#treeBody .tree-row');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowDown');
    assert.equal((await details(page))[0][1], '/dir_1');
  });

  it('moves the selection with the arrow keys, Page Up/Down, Home and End, keeping it in view and focused', async () => {
    const { page } = await open();
    await scanLong(page, 0, 2000);
    await page.focus('#treeBody .tree-row[data-index="1"]');
    const where = async () => {
      const rows = await drawnRows(page);
      const selected = rows.filter((row) => row.selected);
      const focused = await page.evaluate(() => document.activeElement?.dataset?.index ?? null);
      return { selected: selected.map((row) => row.index), inView: selected.every((row) => row.inView), focused };
    };
    const viewRows = await page.evaluate(() => Math.floor(document.getElementById('treeBody').clientHeight
      / document.querySelector('#treeBody .tree-row').getBoundingClientRect().height));
    const cases = [
      { key: 'ArrowDown', index: 2 },
      { key: 'ArrowUp', index: 1 },
      { key: 'Home', index: 0 },
      { key: 'ArrowUp', index: 0 },
      { key: 'PageDown', index: viewRows - 1 },
      { key: 'End', index: 1999 },
      { key: 'ArrowDown', index: 1999 },
      { key: 'PageUp', index: 1999 - (viewRows - 1) },
    ];
    for (const c of cases) {
      await page.keyboard.press(c.key);
      await nextFrame(page);
      assert.deepEqual(await where(page), { selected: [c.index], inView: true, focused: String(c.index) }, c.key);
      assert.equal((await details(page))[0][1], longPath(c.index), c.key);
    }
    // Enter on a focused row selects it, as a click does.
    await page.focus(`#treeBody .tree-row[data-index="${1999 - viewRows + 3}"]`);
    await page.keyboard.press('Enter');
    assert.equal((await details(page))[0][1], longPath(1999 - viewRows + 3));
    // Scrolled away from the focused row, the tree keeps the focus and its keys.
    await page.$eval('#treeBody', (el) => { el.scrollTop = 0; });
    await nextFrame(page);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'treeBody');
    await page.keyboard.press('ArrowDown');
    assert.equal((await details(page))[0][1], longPath(1999 - viewRows + 4));
  });
});

describe('pictures with the bridge', () => {
  const MODES = ['Ntfs', 'Exfat', 'Apfs', 'Carver'];
  for (const viewport of [{ width: 1440, height: 900 }, { width: 1000, height: 800 }]) {
    it(`every mode with the full toolbar at ${viewport.width}×${viewport.height}`, async () => {
      const { page } = await open({ viewport });
      for (const mode of MODES) {
        await page.click(`#btnMode${mode}`);
        await page.mouse.move(0, viewport.height - 1);
        await page.evaluate(() => document.fonts.ready);
        const toolbar = await page.evaluate(() => {
          const bar = document.querySelector('.toolbar').getBoundingClientRect();
          const main = document.querySelector('.main').getBoundingClientRect();
          return { right: bar.right, mainRight: main.right, top: bar.top };
        });
        assert.ok(toolbar.right <= toolbar.mainRight, `${mode}: the toolbar fits the main area`);
        await page.screenshot({ path: screenshotPath(`bridge-${mode.toLowerCase()}-${viewport.width}x${viewport.height}.png`) });
      }
      await scan(page, 0, { report: 'Carver Scan Complete\nsignatures_detected: 2', vfs: CARVER_LISTING });
      await page.click('#runRealExtract');
      await settle(page, 1, 'resolve', SUCCESS);
      await waitEnabled(page, 'runRealExtract');
      await page.screenshot({ path: screenshotPath(`bridge-extracted-${viewport.width}x${viewport.height}.png`) });
    });
  }
});
