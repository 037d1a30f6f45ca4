// The workbench page opened on its own, without the desktop bridge: samples of
// every mode, parsing of hand-edited texts, the command preview, copying, and
// that nothing is fetched from anywhere but the page's own origin.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  details, launchBrowser, metrics, openPage, pagePath, screenshotPath, setTexts, startPageServer, status, treeRows,
} from '../lib/harness.mjs';

const TAB = '\t';
const line = (...columns) => columns.join(TAB);

// What each mode switch shows, written out from the workbench's mode tables.
const MODES = [
  {
    mode: 'ntfs', button: '#btnModeNtfs', title: 'NTFS 磁碟分析診斷',
    source: 'fixtures/images/ntfs_volume_extract.bin', output: '/tmp/recovered_report.txt',
    captions: ['掃描記錄數', '偵測檔案數', '已刪除檔案', '可提取位元組', 'CLI 報告輸出 (JSON / Text)', 'VFS 掃描結果 (JSON / Text)'],
    report: 'NTFS Scan Report\nbytes_per_sector: 512\nsectors_per_cluster: 8\ncluster_size: 4096\ntotal_sectors: 320\n'
      + 'total_size_bytes: 163840\nmft_offset: 4096\nfile_record_size: 1024\nrecords_scanned: 16\nfiles: 12\ndeleted: 3\nextractable_files: 1',
    listing: [
      line('/root', 'Directory', 'Allocated', 'size=-', 'id=5'),
      line('/root/report.txt', 'File', 'Deleted', 'size=20', 'id=0'),
      line('/root/hello.bin', 'File', 'Allocated', 'size=10240', 'id=1'),
      line('/root/system.sys', 'File', 'Allocated', 'size=40960', 'id=2'),
    ].join('\n'),
    metrics: ['16', '12', '3', '160.0 KB', 'Volume Size: 160.0 KB', 'LCN / Offset 4096'],
    rows: [['/root', 'Allocated', '-'], ['/root/report.txt', 'Deleted', '20 B'], ['/root/hello.bin', 'Allocated', '10.0 KB'], ['/root/system.sys', 'Allocated', '40.0 KB']],
    selectedIndex: 1,
    details: [['檔案路徑', '/root/report.txt'], ['ID / 磁軌紀錄', '0'], ['節點類型', 'File'], ['分配狀態', 'Deleted'], ['檔案大小', '20 B']],
    segments: [
      { text: 'Boot (Sector 0)', cls: 'seg-boot', span: 'span 1', bg: 'rgb(0, 242, 254)', fg: 'rgb(0, 0, 0)' },
      { text: 'MFT Zone (Cluster 1)', cls: 'seg-mft', span: 'span 1', bg: 'rgb(155, 81, 224)', fg: 'rgb(255, 255, 255)' },
      { text: 'Data (Cluster 2+)', cls: 'seg-data', span: 'span 1', bg: 'rgb(55, 65, 81)', fg: 'rgb(255, 255, 255)' },
    ],
    preview: 'data-recovery-cli ntfs-extract --file fixtures/images/ntfs_volume_extract.bin --record 0 --output /tmp/recovered_report.txt',
  },
  {
    mode: 'exfat', button: '#btnModeExfat', title: 'exFAT 檔案系統掃描',
    source: 'fixtures/images/exfat_image.img', output: '/tmp/recovered_image.jpg',
    captions: ['掃描記錄數', '偵測檔案數', '已刪除檔案', '可提取位元組', 'CLI 報告輸出 (JSON / Text)', 'VFS 掃描結果 (JSON / Text)'],
    report: 'exFAT Volume Report\nbytes_per_sector: 512\nsectors_per_cluster: 8\ncluster_size: 4096\nfat_offset: 32\nfat_length: 32\n'
      + 'cluster_heap_offset: 128\ncluster_count: 100\nrecords_scanned: 10\nfiles: 8\ndeleted: 2\nextractable_files: 8',
    listing: [
      line('/hello.txt', 'File', 'Allocated', 'size=15', 'id=65536'),
      line('/docs', 'Directory', 'Allocated', 'size=-', 'id=73728'),
      line('/docs/readme.md', 'File', 'Allocated', 'size=40', 'id=81920'),
      line('/deleted.bin', 'File', 'Deleted', 'size=20000', 'id=65600'),
    ].join('\n'),
    // The exFAT report has no total_size_bytes.
    metrics: ['10', '8', '2', '0', 'No volume loaded', ''],
    rows: [['/hello.txt', 'Allocated', '15 B'], ['/docs', 'Allocated', '-'], ['/docs/readme.md', 'Allocated', '40 B'], ['/deleted.bin', 'Deleted', '19.5 KB']],
    selectedIndex: 0,
    details: [['檔案路徑', '/hello.txt'], ['項目首部偏移 ID', '65536'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '15 B']],
    segments: [
      { text: 'Boot & VBR', cls: 'seg-boot', span: 'span 1', bg: 'rgb(0, 242, 254)', fg: 'rgb(0, 0, 0)' },
      { text: 'FAT Table', cls: 'seg-mft', span: 'span 1', bg: 'rgb(155, 81, 224)', fg: 'rgb(255, 255, 255)' },
      { text: 'Cluster Heap', cls: 'seg-data', span: 'span 1', bg: 'rgb(55, 65, 81)', fg: 'rgb(255, 255, 255)' },
    ],
    preview: 'data-recovery-cli exfat-extract --file fixtures/images/exfat_image.img --entry-id 65536 --output /tmp/recovered_image.jpg',
  },
  {
    mode: 'apfs', button: '#btnModeApfs', title: 'APFS 超級區塊診斷',
    source: 'fixtures/images/apfs_container.img', output: '/tmp/recovered_apfs_data.bin',
    captions: ['Superblock 狀態', 'SpaceManager OID', '系統個數', '單元 Block 大小', 'APFS 超區元數據', '子卷結構列表'],
    report: 'APFS Container Superblock\nblock_size: 4096\nblock_count: 244140625\nchecksum_status: OK (Fletcher64 Match)\n'
      + 'spaceman_oid: 1005\nomap_oid: 1010\nreaper_oid: 1015\nmax_file_systems: 2\nvolume_0_oid: 1020\nvolume_1_oid: 1021',
    listing: [
      line('/APFS-Container', 'Directory', 'Allocated', 'size=-', 'id=1'),
      line('/APFS-Container/Volume_0', 'Directory', 'Allocated', 'size=-', 'id=1020'),
      line('/APFS-Container/Volume_1', 'Directory', 'Allocated', 'size=-', 'id=1021'),
    ].join('\n'),
    metrics: ['OK (Fletcher64 Match)', '1005', '2', '4.00 KB', 'APFS Container Superblock Space', 'Object Map OID 1010'],
    rows: [['/APFS-Container', 'Allocated', '-'], ['/APFS-Container/Volume_0', 'Allocated', '-'], ['/APFS-Container/Volume_1', 'Allocated', '-']],
    // No entry is a file: the first entry is selected.
    selectedIndex: 0,
    details: [['檔案路徑', '/APFS-Container'], ['Object OID', '1'], ['節點類型', 'Directory'], ['分配狀態', 'Allocated'], ['檔案大小', '-']],
    segments: [
      { text: 'Container Superblock', cls: 'seg-boot', span: 'span 2', bg: 'rgb(155, 81, 224)', fg: 'rgb(255, 255, 255)' },
      { text: 'Object Map', cls: 'seg-mft', span: 'span 1', bg: 'rgb(0, 242, 254)', fg: 'rgb(255, 255, 255)' },
      { text: 'Checkpoint Map / Volumes', cls: 'seg-data', span: 'span 3', bg: 'rgb(55, 65, 81)', fg: 'rgb(255, 255, 255)' },
    ],
    preview: 'data-recovery-cli apfs-info --file fixtures/images/apfs_container.img',
  },
  {
    mode: 'carver', button: '#btnModeCarver', title: 'File Carving 彫刻模式',
    source: 'fixtures/images/damaged_disk.bin', output: '/tmp/carved_output_dir',
    captions: ['特徵掃描數', '彫刻成功數', '置信度平均', '掃描映像長度', 'Carver 掃描日誌', 'Carver 結果清單 (VFS格式)'],
    report: 'Carver Scan Complete\ntotal_bytes_scanned: 1048576\nsignatures_detected: 4\npng_carved: 1\njpeg_carved: 1\n'
      + 'pdf_carved: 1\nmp4_carved: 1\nconfidence_average: 1.0',
    listing: [
      line('/carved_100_108.png', 'File', 'Allocated', 'size=108', 'id=100'),
      line('/carved_300_72.jpg', 'File', 'Allocated', 'size=72', 'id=300'),
      line('/carved_500_12340.pdf', 'File', 'Allocated', 'size=12340', 'id=500'),
      line('/carved_20480_523040.mp4', 'File', 'Allocated', 'size=523040', 'id=20480'),
    ].join('\n'),
    metrics: ['4', '4', '1.0', '1.00 MB', 'Raw Carver Scanning: 1.00 MB', 'No valid Partition table'],
    rows: [['/carved_100_108.png', 'Allocated', '108 B'], ['/carved_300_72.jpg', 'Allocated', '72 B'], ['/carved_500_12340.pdf', 'Allocated', '12.1 KB'], ['/carved_20480_523040.mp4', 'Allocated', '510.8 KB']],
    selectedIndex: 0,
    details: [['檔案路徑', '/carved_100_108.png'], ['特徵起點偏移量', '100'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '108 B']],
    segments: [
      { text: 'Damaged Partition Table / Unknown File System', cls: 'seg-boot', span: 'span 3', bg: 'rgb(255, 65, 108)', fg: 'rgb(255, 255, 255)' },
      { text: 'Raw Sectors (Signatures found)', cls: 'seg-data', span: 'span 3', bg: 'rgb(55, 65, 81)', fg: 'rgb(255, 255, 255)' },
    ],
    preview: 'data-recovery-cli carve --file fixtures/images/damaged_disk.bin --output-dir /tmp/carved_output_dir --format text',
  },
];

let server;
let browser;
const opened = [];

async function open(options = {}) {
  const session = await openPage(browser, { url: server.url, ...options });
  opened.push(session);
  return session;
}

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  // Every request of every page in this file stayed on the page's own origin.
  const outside = opened.flatMap(({ requests }) => requests).filter((url) => new URL(url).origin !== server.origin);
  assert.deepEqual(outside, [], 'requests left the page\'s origin');
});

async function modeState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      title: $('modeTitle').textContent,
      source: $('sourcePath').value,
      output: $('outputPath').value,
      captions: ['labelRecords', 'labelFiles', 'labelDeleted', 'labelExtractable', 'labelReportInput', 'labelVfsInput'].map((id) => $(id).textContent),
      report: $('reportInput').value,
      listing: $('vfsInput').value,
      entryCount: $('entryCount').textContent,
      badge: $('selectionStatus').textContent,
      active: [...document.querySelectorAll('.mode-btn.active')].map((b) => b.id),
      selectedRows: [...document.querySelectorAll('#treeBody .tree-row')].flatMap((row, i) => (row.classList.contains('selected') ? [i] : [])),
      icons: [...document.querySelectorAll('#treeBody .tree-icon')].map((el) => el.textContent),
      segments: [...$('diskBar').children].map((seg) => {
        const style = getComputedStyle(seg);
        return { text: seg.textContent, cls: seg.classList[1], span: seg.style.gridColumn.replace(/ \/ auto$/, ''), bg: style.backgroundColor, fg: style.color };
      }),
      preview: $('commandPreview').textContent,
    };
  });
}

describe('the page opened alone', () => {
  it('starts in mode ntfs with its samples, no status, no alert and no error', async () => {
    const { page, alerts, errors } = await open();
    const state = await modeState(page);
    assert.equal(state.title, 'NTFS 磁碟分析診斷');
    assert.deepEqual(state.active, ['btnModeNtfs']);
    assert.equal(state.report, MODES[0].report);
    assert.deepEqual(await status(page), { text: '', kind: '' });
    assert.equal(await page.title(), 'Data Recovery Workbench UI');
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-Hant');
    assert.equal(await page.textContent('.footer-note'),
      '此原型專為呈現 C++ 救援核心的輸出數據而設計。生產環境中將直接透過 FFI 或 IPC 通道與 C++ 底層直接互動。');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(9, 13, 26)');
    assert.deepEqual(alerts, []);
    assert.deepEqual(errors, []);
  });

  it('shows each mode with its title, paths, captions, samples, tiles, strip, tree, details and preview', async () => {
    const { page } = await open();
    // Visit the modes out of order so that every switch replaces another mode's state.
    for (const expected of [MODES[2], MODES[0], MODES[3], MODES[1]]) {
      await page.fill('#sourcePath', '/typed/by/the/user');
      await page.click(expected.button);
      const state = await modeState(page);
      const label = `mode ${expected.mode}`;
      assert.equal(state.title, expected.title, label);
      assert.equal(state.source, expected.source, label);
      assert.equal(state.output, expected.output, label);
      assert.deepEqual(state.captions, expected.captions, label);
      assert.equal(state.report, expected.report, label);
      assert.equal(state.listing, expected.listing, label);
      assert.deepEqual(await metrics(page), expected.metrics, label);
      assert.deepEqual(await treeRows(page), expected.rows, label);
      assert.equal(state.entryCount, `${expected.rows.length} 個項目`, label);
      assert.deepEqual(state.selectedRows, [expected.selectedIndex], label);
      assert.deepEqual(await details(page), expected.details, label);
      assert.equal(state.badge, expected.details[3][1], label);
      assert.deepEqual(state.segments, expected.segments, label);
      assert.equal(state.preview, expected.preview, label);
      assert.deepEqual(state.active, [expected.button.slice(1)], label);
      assert.deepEqual(state.icons, expected.rows.map((_, i) => (expected.listing.split('\n')[i].split(TAB)[1] === 'Directory' ? '📁' : '📄')), label);
    }
  });

  it('shows its own markup before the first switch', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    await page.goto(server.url);
    const state = await page.evaluate(() => ({
      title: document.getElementById('modeTitle').textContent,
      source: document.getElementById('sourcePath').value,
      output: document.getElementById('outputPath').value,
      segments: [...document.getElementById('diskBar').children].map((s) => [s.textContent, s.style.gridColumn.replace(/ \/ auto$/, '')]),
      tiles: ['metricRecords', 'metricFiles', 'metricDeleted', 'metricExtractable'].map((id) => document.getElementById(id).textContent),
      strip: [document.getElementById('volumeLabel').textContent, document.getElementById('mftLabel').textContent],
      hidden: ['runRealScan', 'runRealExtract', 'browseSource', 'browseOutput'].map((id) => document.getElementById(id).hidden),
    }));
    await context.close();
    assert.deepEqual(state, {
      title: 'NTFS 磁碟分析診斷',
      source: 'fixtures/images/ntfs_volume_extract.bin',
      output: '/tmp/recovered_data.txt',
      segments: [['Boot', 'span 1'], ['MFT / Metadata', 'span 2'], ['Data Region', 'span 3']],
      tiles: ['0', '0', '0', '0'],
      strip: ['未載入磁碟分割區', '位址偏移資料未載入'],
      hidden: [true, true, true, true],
    });
  });

  it('restores the active mode\'s samples and paths with the sample loader', async () => {
    const { page } = await open();
    await page.click('#btnModeCarver');
    await page.fill('#reportInput', 'edited');
    await page.fill('#vfsInput', '');
    await page.fill('#outputPath', '/elsewhere');
    await page.click('#parseInputs');
    assert.deepEqual(await treeRows(page), []);
    await page.click('#loadSampleData');
    const state = await modeState(page);
    assert.equal(state.report, MODES[3].report);
    assert.equal(state.output, '/tmp/carved_output_dir');
    assert.deepEqual(await treeRows(page), MODES[3].rows);
    assert.deepEqual(state.active, ['btnModeCarver']);
  });

  it('selects a clicked row, draws every row sharing its id as selected and updates details and preview', async () => {
    const { page } = await open();
    await page.click('#treeBody .tree-row:nth-child(3)');
    assert.deepEqual(await details(page), [['檔案路徑', '/root/hello.bin'], ['ID / 磁軌紀錄', '1'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '10.0 KB']]);
    assert.equal(await page.textContent('#selectionStatus'), 'Allocated');
    assert.match(await page.textContent('#commandPreview'), / --record 1 /);

    await setTexts(page, {
      listing: [line('/a', 'File', 'Allocated', 'id=9'), line('/b', 'File', 'Allocated', 'id=4'), line('/c', 'File', 'Allocated', 'id=9')].join('\n'),
    });
    assert.deepEqual((await modeState(page)).selectedRows, [0, 2]);
    await page.click('#treeBody .tree-row:nth-child(2)');
    assert.deepEqual((await modeState(page)).selectedRows, [1]);
    // A directory can be selected too; it shows in the details like any entry.
    await setTexts(page, { listing: [line('/d', 'Directory', 'Allocated', 'size=-', 'id=3'), line('/d/f', 'File', 'Deleted', 'size=1', 'id=8')].join('\n') });
    await page.click('#treeBody .tree-row:nth-child(1)');
    assert.deepEqual((await details(page))[2], ['節點類型', 'Directory']);
    assert.match(await page.textContent('#commandPreview'), / --record 3 /);
  });

  it('shows partly recovered files and the unreadable sectors of a scan', async () => {
    const { page } = await open();
    await page.click('#btnModeCarver');
    await setTexts(page, {
      report: 'Carver Scan Complete\ntotal_bytes_scanned: 3145728\nsignatures_detected: 2\npng_carved: 0\njpeg_carved: 2\n'
        + 'confidence_average: 1.00\nunreadable_bytes: 4608\nunreadable_ranges: 2',
      listing: [
        line('/carved_70001_4650.jpg', 'File', 'Allocated', 'size=4650', 'id=70001'),
        line('/carved_199680_141593.jpg', 'File', 'Allocated', 'size=141593', 'id=199680', 'missing=51200-51712'),
      ].join('\n'),
    });
    const rows = await treeRows(page);
    assert.equal(rows[0][1], 'Allocated');
    assert.equal(rows[1][1], 'Allocated ⚠ 部分');
    // Rows keep one height: the second badge must fit in the row, not be cut off below it.
    const outside = await page.$eval('#treeBody .partial-badge', (badge) => {
      const row = badge.closest('.tree-row').getBoundingClientRect();
      const box = badge.getBoundingClientRect();
      return box.top < row.top || box.bottom > row.bottom || box.left < row.left || box.right > row.right;
    });
    assert.equal(outside, false, 'the partial badge lies inside its row');
    assert.match((await metrics(page))[4], / · ⚠ 無法讀取 4\.50 KB（2 個區段）$/);
    await page.click('#treeBody .tree-row:nth-child(2)');
    assert.deepEqual((await details(page)).at(-1), ['無法讀取的區段（以零填補）', '51200-51712']);
    await page.click('#treeBody .tree-row:nth-child(1)');
    assert.equal((await details(page)).length, 5);
    // A report without the keys shows the volume label alone.
    await setTexts(page, { report: 'Carver Scan Complete\ntotal_bytes_scanned: 3145728' });
    assert.doesNotMatch((await metrics(page))[4], /無法讀取/);
  });

  it('shows a carved file found by its footer alone as unvalidated, with a warning badge', async () => {
    const { page } = await open();
    await page.click('#btnModeCarver');
    await setTexts(page, {
      report: 'Carver Scan Complete\ntotal_bytes_scanned: 400000\nsignatures_detected: 2\npng_carved: 0\njpeg_carved: 0\n'
        + 'pdf_carved: 0\nzip_carved: 0\nmp4_carved: 0\nole_carved: 0\nps_carved: 1\neps_carved: 1\nconfidence_average: 1.00',
      listing: [
        line('/carved_4096_5885.ps', 'File', 'Unvalidated', 'size=5885', 'id=4096'),
        line('/carved_100001_9000.eps', 'File', 'Allocated', 'size=9000', 'id=100001'),
      ].join('\n'),
    });
    const rows = await treeRows(page);
    assert.equal(rows[0][1], 'Unvalidated');
    assert.equal(rows[1][1], 'Allocated');
    const badges = await page.$$eval('#treeBody .tree-status > .badge:first-child',
      (all) => all.map((b) => [b.className, b.getAttribute('title')]));
    assert.deepEqual(badges, [
      ['badge badge-warn', '未驗證：僅依檔尾找到，未檢查檔案結構'],
      ['badge badge-ok', null],
    ]);
    await page.click('#treeBody .tree-row:nth-child(1)');
    assert.deepEqual((await details(page)).at(-1), ['驗證', '未驗證：僅依檔尾找到，未檢查檔案結構']);
    assert.equal(await page.$eval('#selectionStatus', (b) => b.className), 'badge badge-warn');
    await page.click('#treeBody .tree-row:nth-child(2)');
    assert.equal((await details(page)).length, 5);
  });

  it('keeps edits of the text areas out of the view until the user re-parses', async () => {
    const { page } = await open();
    await page.fill('#reportInput', 'NTFS Scan Report\nrecords_scanned: 99');
    await page.fill('#vfsInput', line('/x', 'File', 'Allocated', 'size=1', 'id=42'));
    assert.deepEqual((await metrics(page)).slice(0, 1), ['16']);
    assert.equal((await treeRows(page)).length, 4);
    assert.match(await page.textContent('#commandPreview'), / --record 0 /);
    await page.click('#parseInputs');
    assert.deepEqual(await metrics(page), ['99', '0', '0', '0', 'No volume loaded', '']);
    assert.deepEqual(await treeRows(page), [['/x', 'Allocated', '1 B']]);
    assert.match(await page.textContent('#commandPreview'), / --record 42 /);
  });

  it('parses report and listing lines by their rules', async () => {
    const { page } = await open();
    const cases = [
      {
        name: 'a two-column line gets the defaults and the id of its position',
        listing: line('/a', 'File'),
        rows: [['/a', 'Unknown', '-']],
        details: [['檔案路徑', '/a'], ['ID / 磁軌紀錄', '0'], ['節點類型', 'File'], ['分配狀態', 'Unknown'], ['檔案大小', '-']],
      },
      {
        name: 'dropped header lines take no position; a later attribute replaces an earlier one',
        listing: ['source: x', line('/dir', 'Directory', 'Allocated'), '  volume_offset: 0', 'mft_offset: 4096', 'file_record_size: 1024',
          'records_read: 3', '', '   ', line('/f', 'File', 'Deleted', 'flag', 'size=5', 'id=1', 'size=7', 'id=7')].join('\n'),
        rows: [['/dir', 'Allocated', '-'], ['/f', 'Deleted', '7 B']],
        details: [['檔案路徑', '/f'], ['ID / 磁軌紀錄', '7'], ['節點類型', 'File'], ['分配狀態', 'Deleted'], ['檔案大小', '7 B']],
      },
      {
        name: 'empty columns and attributes take the defaults; a value keeps its own "="; lines are trimmed first',
        listing: [line('/first', 'File', 'Allocated', 'size=1'), `/e${TAB}${TAB}${TAB}size=${TAB}id=`, line('/eq', 'File', 'Allocated', 'id=a=b'),
          `${TAB}${TAB}${TAB}size=9${TAB}id=3`].join('\r\n'),
        rows: [['/first', 'Allocated', '1 B'], ['/e', 'Unknown', '-'], ['/eq', 'Allocated', '-'], ['size=9', 'Unknown', '-']],
        click: 2,
        details: [['檔案路徑', '/e'], ['ID / 磁軌紀錄', '1'], ['節點類型', 'Unknown'], ['分配狀態', 'Unknown'], ['檔案大小', '-']],
        then: [3, [['檔案路徑', '/eq'], ['ID / 磁軌紀錄', 'a=b'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '-']]],
      },
      {
        name: 'trimming takes every kind of white space, before the header lines are told apart',
        listing: ['\u00a0\u3000/nb\tFile\tAllocated\tsize=3\tid=1\u2028 ', '\ufeff source: x', '\u2003', '\t/tab\tDirectory\tAllocated\r'].join('\n'),
        rows: [['/nb', 'Allocated', '3 B'], ['/tab', 'Allocated', '-']],
        details: [['檔案路徑', '/nb'], ['ID / 磁軌紀錄', '1'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '3 B']],
      },
      {
        name: 'no entry is a file: the first entry is selected',
        listing: [line('/u', 'Unknown', 'Orphan', 'id=3'), line('/d', 'Directory', 'Allocated', 'id=4')].join('\n'),
        rows: [['/u', 'Orphan', '-'], ['/d', 'Allocated', '-']],
        details: [['檔案路徑', '/u'], ['ID / 磁軌紀錄', '3'], ['節點類型', 'Unknown'], ['分配狀態', 'Orphan'], ['檔案大小', '-']],
      },
      {
        name: 'the kind must be exactly "File" to be preferred',
        listing: [line('/lower', 'file', 'Allocated', 'id=1'), line('/real', 'File', 'Allocated', 'id=2')].join('\n'),
        rows: [['/lower', 'Allocated', '-'], ['/real', 'Allocated', '-']],
        details: [['檔案路徑', '/real'], ['ID / 磁軌紀錄', '2'], ['節點類型', 'File'], ['分配狀態', 'Allocated'], ['檔案大小', '-']],
      },
    ];
    for (const c of cases) {
      await setTexts(page, { listing: c.listing });
      if (c.click !== undefined) await page.click(`#treeBody .tree-row:nth-child(${c.click})`);
      assert.deepEqual(await treeRows(page), c.rows, c.name);
      assert.deepEqual(await details(page), c.details, c.name);
      if (c.then) {
        await page.click(`#treeBody .tree-row:nth-child(${c.then[0]})`);
        assert.deepEqual(await details(page), c.then[1], c.name);
      }
    }

    // Report: key before the first colon, later keys win, lines without a colon skipped, CRLF accepted.
    await setTexts(page, { report: 'NTFS Scan Report\r\nrecords_scanned : 5:6 \r\nno colon here\r\nfiles: 1\r\nfiles: 2\r\ndeleted:\r\ntotal_size_bytes: 1024\r\nmft_offset:  77 ' });
    assert.deepEqual(await metrics(page), ['5:6', '2', '0', '1.00 KB', 'Volume Size: 1.00 KB', 'LCN / Offset 77']);
  });

  it('leaves nothing selected for an empty listing', async () => {
    const { page } = await open();
    await setTexts(page, { listing: '\n\nsource: /dev/sdb\n' });
    assert.deepEqual(await treeRows(page), []);
    assert.equal(await page.textContent('#entryCount'), '0 個項目');
    assert.equal(await page.textContent('#selectionStatus'), '無選擇');
    assert.deepEqual(await details(page), [['路徑', '請選擇檔案以檢視屬性']]);
    assert.equal(await page.textContent('#commandPreview'),
      'data-recovery-cli ntfs-extract --file fixtures/images/ntfs_volume_extract.bin --record 0 --output /tmp/recovered_report.txt');
  });

  it('fills the tiles of each mode from the report, with the defaults and NaN of the carver sum', async () => {
    const { page } = await open();
    const cases = [
      // The files tile sums every counter the summary lists, the later formats' and subtypes' too.
      { mode: '#btnModeCarver', report: 'Carver Scan Complete\ntotal_bytes_scanned: 1048576\nsignatures_detected: 2\npng_carved: 1\njpeg_carved: 1\npdf_carved: 0\nzip_carved: 5\nmp4_carved: 0\nole_carved: 7\nconfidence_average: 1.00',
        metrics: ['2', '14', '1.00', '1.00 MB', 'Raw Carver Scanning: 1.00 MB', 'No valid Partition table'] },
      { mode: '#btnModeCarver', report: 'Carver Scan Complete\ntotal_bytes_scanned: 1048576\nsignatures_detected: 6\npng_carved: 1\njpeg_carved: 0\npdf_carved: 0\nzip_carved: 0\nmp4_carved: 0\nole_carved: 0\ngif_carved: 2\ntiff_carved: 1\ndocx_carved: 1\nmov_carved: 1\nconfidence_average: 1.00',
        metrics: ['6', '6', '1.00', '1.00 MB', 'Raw Carver Scanning: 1.00 MB', 'No valid Partition table'] },
      { mode: '#btnModeCarver', report: 'png_carved: 3\njpeg_carved: 1\npdf_carved: 0', metrics: ['0', '4', '1.0', '0 B', 'Raw Carver Scanning: ', 'No valid Partition table'] },
      { mode: '#btnModeCarver', report: 'png_carved: 3 files\njpeg_carved: x\npdf_carved: 0\nmp4_carved: 1', metrics: ['0', 'NaN', '1.0', '0 B', 'Raw Carver Scanning: ', 'No valid Partition table'] },
      { mode: '#btnModeCarver', report: 'png_carved: 3 files\njpeg_carved: 10\npdf_carved: 0\nmp4_carved: 1\ntotal_bytes_scanned: abc', metrics: ['0', '14', '1.0', '-', 'Raw Carver Scanning: -', 'No valid Partition table'] },
      { mode: '#btnModeCarver', report: 'jpeg_carved: 1\npdf_carved: 1\nmp4_carved: 1', metrics: ['0', '0', '1.0', '0 B', 'Raw Carver Scanning: ', 'No valid Partition table'] },
      { mode: '#btnModeApfs', report: 'APFS Container Superblock\nblock_size: 4096\nblock_count: 1\nchecksum_status: OK (Fletcher64 Match)\nspaceman_oid: 1024\nomap_oid:\nreaper_oid: 3\nmax_file_systems: 100\nentries_read: 7',
        metrics: ['OK (Fletcher64 Match)', '1024', '100', '4.00 KB', 'APFS Container Superblock Space', ''] },
      { mode: '#btnModeApfs', report: '', metrics: ['OK', '0', '0', '0 B', 'APFS Container Superblock Space', ''] },
      { mode: '#btnModeExfat', report: '', metrics: ['0', '0', '0', '0', 'No volume loaded', ''] },
    ];
    for (const c of cases) {
      await page.click(c.mode);
      await setTexts(page, { report: c.report });
      assert.deepEqual(await metrics(page), c.metrics, `${c.mode}: ${JSON.stringify(c.report)}`);
    }
  });

  it('formats byte counts as the tree, the details and the tiles show them', async () => {
    const { page } = await open();
    const cases = [
      ['0', '0 B'], ['512', '512 B'], ['1023', '1023 B'], ['1024', '1.00 KB'], ['10240', '10.0 KB'], ['163840', '160.0 KB'],
      ['1048576', '1.00 MB'], ['1073741824', '1.00 GB'], ['1099511627776', '1.00 TB'], [String(2 ** 50), '1024.0 TB'],
      ['abc', '-'], ['12abc', '-'], ['0x400', '-'], [' 2048', '2.00 KB'], ['1536.5', '1.50 KB'], ['-', '-'],
    ];
    await setTexts(page, { listing: cases.map(([size], i) => line(`/f${i}`, 'File', 'Allocated', `size=${size}`, `id=${i}`)).join('\n') });
    assert.deepEqual((await treeRows(page)).map((row) => row[2]), cases.map(([, text]) => text));
    await page.click('#treeBody .tree-row:nth-child(10)');
    assert.deepEqual((await details(page))[4], ['檔案大小', '1024.0 TB']);
    await setTexts(page, { report: `total_size_bytes: ${2 ** 50}` });
    assert.deepEqual((await metrics(page)).slice(3, 5), ['1024.0 TB', 'Volume Size: 1024.0 TB']);
  });

  it('quotes the preview\'s paths and id for the shell and rebuilds it on every keystroke', async () => {
    const { page } = await open();
    const preview = () => page.textContent('#commandPreview');
    await page.fill('#sourcePath', '');
    await page.type('#sourcePath', '/Volumes/My Disk/a.img');
    assert.equal(await preview(), "data-recovery-cli ntfs-extract --file '/Volumes/My Disk/a.img' --record 0 --output /tmp/recovered_report.txt");
    await page.press('#sourcePath', 'Backspace');
    assert.equal(await preview(), "data-recovery-cli ntfs-extract --file '/Volumes/My Disk/a.im' --record 0 --output /tmp/recovered_report.txt");
    await page.fill('#outputPath', "/tmp/it's.bin");
    assert.equal(await preview(), "data-recovery-cli ntfs-extract --file '/Volumes/My Disk/a.im' --record 0 --output '/tmp/it'\\''s.bin'");
    await page.fill('#outputPath', '');
    await page.fill('#sourcePath', '  A-z_0.9/:x ');
    assert.equal(await preview(), "data-recovery-cli ntfs-extract --file '  A-z_0.9/:x ' --record 0 --output ''");
    await page.fill('#sourcePath', 'A-z_0.9/:x');
    await page.fill('#outputPath', '$(touch /tmp/pwned);`x`"y"');
    assert.equal(await preview(), "data-recovery-cli ntfs-extract --file A-z_0.9/:x --record 0 --output '$(touch /tmp/pwned);`x`\"y\"'");
    await setTexts(page, { listing: line('/f', 'File', 'Allocated', "id=1'; rm -rf ~") });
    assert.equal(await preview(), "data-recovery-cli ntfs-extract --file A-z_0.9/:x --record '1'\\''; rm -rf ~' --output '$(touch /tmp/pwned);`x`\"y\"'");
    await page.click('#btnModeCarver');
    await page.fill('#outputPath', '/tmp/out dir');
    assert.equal(await preview(), "data-recovery-cli carve --file fixtures/images/damaged_disk.bin --output-dir '/tmp/out dir' --format text");
  });

  it('puts a non-zero offset into the preview, and a mode switch sets it back to 0', async () => {
    const { page } = await open();
    const preview = () => page.textContent('#commandPreview');
    const cases = [
      ['0', '--file fixtures/images/ntfs_volume_extract.bin --record'],
      [' 0x0 ', '--file fixtures/images/ntfs_volume_extract.bin --record'],
      ['1048576', '--file fixtures/images/ntfs_volume_extract.bin --offset 1048576 --record'],
      ['0x100000', '--file fixtures/images/ntfs_volume_extract.bin --offset 1048576 --record'],
      // Not a byte count: passed on as typed, for the tool to refuse.
      ['abc', '--file fixtures/images/ntfs_volume_extract.bin --offset abc --record'],
      ['1 2', "--file fixtures/images/ntfs_volume_extract.bin --offset '1 2' --record"],
      ['', "--file fixtures/images/ntfs_volume_extract.bin --offset '' --record"],
    ];
    for (const [text, part] of cases) {
      await page.fill('#volumeOffset', text);
      assert.ok((await preview()).includes(` ${part} `), `${JSON.stringify(text)}: ${await preview()}`);
    }
    await page.click('#btnModeApfs');
    assert.equal(await page.inputValue('#volumeOffset'), '0');
    await page.fill('#volumeOffset', '4096');
    assert.equal(await preview(), 'data-recovery-cli apfs-info --file fixtures/images/apfs_container.img --offset 4096');
    await page.click('#btnModeCarver');
    await page.fill('#volumeOffset', '512');
    assert.equal(await preview(), 'data-recovery-cli carve --file fixtures/images/damaged_disk.bin --offset 512 --output-dir /tmp/carved_output_dir --format text');
  });

  it('marks the samples and a hand-edited listing as such, and names a clicked entry in the preview\'s output', async () => {
    const { page } = await open();
    const origin = () => page.textContent('#listingOrigin');
    assert.equal(await origin(), '範例資料');
    await page.click('#treeBody .tree-row:nth-child(3)');
    assert.equal(await page.inputValue('#outputPath'), '/tmp/hello.bin');
    assert.match(await page.textContent('#commandPreview'), / --record 1 --output \/tmp\/hello.bin$/);
    await setTexts(page, { listing: line('/x', 'File', 'Allocated', 'id=42') });
    assert.equal(await origin(), '已手動修改');
    // The mode's samples written back are samples again.
    await setTexts(page, { listing: MODES[0].listing });
    assert.equal(await origin(), '範例資料');
  });

  it('shows a hostile listing and report as text, never as markup', async () => {
    const { page, alerts, errors } = await open();
    const hostile = '<img src=x onerror=alert(1)>';
    const quoted = `/"q" & 'a'<b>`;
    await page.click('#btnModeApfs');
    await setTexts(page, {
      report: `checksum_status: ${hostile}\nspaceman_oid: <script>alert(2)</script>\nomap_oid: <i>9</i>`,
      listing: [line(hostile, 'File', `<b onmouseover=alert(3)>Deleted</b>`, `size=${hostile}`, `id=${hostile}`), line(quoted, 'File', 'Allocated', 'id=2')].join('\n'),
    });
    await page.hover('#treeBody .tree-row:nth-child(1)');
    assert.deepEqual(await treeRows(page), [[hostile, '<b onmouseover=alert(3)>Deleted</b>', '-'], [quoted, 'Allocated', '-']]);
    assert.deepEqual(await details(page), [['檔案路徑', hostile], ['Object OID', hostile], ['節點類型', 'File'], ['分配狀態', '<b onmouseover=alert(3)>Deleted</b>'], ['檔案大小', '-']]);
    assert.equal(await page.textContent('#selectionStatus'), '<b onmouseover=alert(3)>Deleted</b>');
    assert.deepEqual((await metrics(page)).slice(0, 2), [hostile, '<script>alert(2)</script>']);
    assert.equal(await page.textContent('#mftLabel'), 'Object Map OID <i>9</i>');
    assert.deepEqual(await page.$$eval('#treeBody .tree-name', (els) => els.map((el) => el.title)), [hostile, quoted]);
    await page.click('#treeBody .tree-row:nth-child(2)');
    assert.equal((await details(page))[0][1], quoted);
    assert.deepEqual(await page.evaluate(() => [document.querySelectorAll('img, b, i').length, document.scripts.length]), [0, 1]);
    await page.waitForTimeout(200);
    assert.deepEqual(alerts, []);
    assert.deepEqual(errors, []);
  });

  it('keeps the bridge buttons hidden without the bridge', async () => {
    const { page } = await open();
    await page.waitForTimeout(800);
    const hidden = await page.evaluate(() => ['runRealScan', 'runRealExtract', 'browseSource', 'browseOutput']
      .map((id) => document.getElementById(id)).map((el) => el.hidden && getComputedStyle(el).display === 'none'));
    assert.deepEqual(hidden, [true, true, true, true]);
  });

  it('loads its typefaces from its own folder', async () => {
    const { page, requests } = await open();
    const loaded = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family.replace(/"/g, '')} ${f.weight}`).sort();
    });
    for (const face of ['Outfit 600', 'Inter 400', 'JetBrains Mono 400']) assert.ok(loaded.includes(face), `${face} not loaded: ${loaded}`);
    assert.ok(requests.some((url) => url.endsWith('/fonts/outfit-latin-600-normal.woff2')));
  });

  it('renders from a file: URL with nothing fetched from elsewhere', async () => {
    const url = pathToFileURL(pagePath).href;
    const { page, requests, context } = await openPage(browser, { url });
    assert.deepEqual(await treeRows(page), MODES[0].rows);
    for (const request of requests) assert.equal(new URL(request).protocol, 'file:', request);
    await context.close();
  });
});

describe('folding the tree', () => {
  const LISTING = [
    line('/root', 'Directory', 'Allocated', 'size=-', 'id=5'),
    line('/root/a.txt', 'File', 'Allocated', 'size=1', 'id=40'),
    line('/root/sub', 'Directory', 'Allocated', 'size=-', 'id=41'),
    line('/root/sub/b.txt', 'File', 'Deleted', 'size=2', 'id=42', 'missing=0+512'),
    // Shares the directory's name as a prefix, but is not below it.
    line('/rootless.txt', 'File', 'Allocated', 'size=3', 'id=43'),
    line('/other', 'Directory', 'Allocated', 'size=-', 'id=44'),
  ].join('\n');
  const shown = (page) => page.$$eval('#treeBody .tree-row', (rows) => rows.map((row) => {
    const toggle = row.querySelector('.tree-toggle').textContent;
    return `${toggle || ' '} ${row.querySelector('.tree-path').textContent}${row.classList.contains('selected') ? ' *' : ''}`;
  }));
  const toggle = (page, path) => page.click(`#treeBody .tree-row:has(.tree-path:text-is("${path}")) .tree-toggle`);
  const row = (page, path) => page.click(`#treeBody .tree-row:has(.tree-path:text-is("${path}")) .tree-path`);

  it('collapses and expands directories by their toggles, keeping the selection in view', async () => {
    const { page } = await open();
    await setTexts(page, { listing: LISTING });
    assert.deepEqual(await shown(page), ['▾ /root', '  /root/a.txt *', '▾ /root/sub', '  /root/sub/b.txt', '  /rootless.txt', '  /other']);
    const steps = [
      { name: 'a toggle collapses without selecting', act: () => toggle(page, '/root/sub'),
        rows: ['▾ /root', '  /root/a.txt *', '▸ /root/sub', '  /rootless.txt', '  /other'] },
      { name: 'expanding shows the run again, with its partial marker', act: async () => { await toggle(page, '/root/sub'); await row(page, '/root/sub/b.txt'); },
        rows: ['▾ /root', '  /root/a.txt', '▾ /root/sub', '  /root/sub/b.txt *', '  /rootless.txt', '  /other'],
        partial: ['⚠ 部分'] },
      { name: 'collapsing a directory above the selection selects the directory', act: () => toggle(page, '/root'),
        rows: ['▸ /root *', '  /rootless.txt', '  /other'] },
      { name: 'an inner directory collapsed before stays collapsed', act: async () => { await toggle(page, '/root'); await toggle(page, '/root/sub'); await toggle(page, '/root'); await toggle(page, '/root'); },
        rows: ['▾ /root *', '  /root/a.txt', '▸ /root/sub', '  /rootless.txt', '  /other'] },
    ];
    for (const step of steps) {
      await step.act();
      assert.deepEqual(await shown(page), step.rows, step.name);
      if (step.partial) assert.deepEqual(await page.$$eval('#treeBody .partial-badge', (els) => els.map((el) => el.textContent)), step.partial, step.name);
    }
    assert.equal(await page.textContent('#entryCount'), '6 個項目', 'the count is of the listing, not of the shown rows');
    assert.equal(await page.$eval('#treeBody .tree-row[data-index="2"]', (el) => el.getAttribute('aria-expanded')), 'false');
    // A re-parse of the same listing keeps what is collapsed; another listing starts unfolded.
    await page.click('#parseInputs');
    assert.deepEqual(await shown(page), ['▾ /root', '  /root/a.txt *', '▸ /root/sub', '  /rootless.txt', '  /other']);
    await setTexts(page, { listing: `${LISTING}\n/z\tFile\tAllocated\tid=9` });
    assert.equal((await shown(page)).length, 7);
  });

  it('folds with Left and Right, and moves over the shown rows only', async () => {
    const { page } = await open();
    await setTexts(page, { listing: LISTING });
    await row(page, '/root/sub');
    const keys = [
      { key: 'ArrowLeft', rows: ['▾ /root', '  /root/a.txt', '▸ /root/sub *', '  /rootless.txt', '  /other'] },
      { key: 'ArrowDown', rows: ['▾ /root', '  /root/a.txt', '▸ /root/sub', '  /rootless.txt *', '  /other'] },
      { key: 'ArrowUp', rows: ['▾ /root', '  /root/a.txt', '▸ /root/sub *', '  /rootless.txt', '  /other'] },
      { key: 'ArrowRight', rows: ['▾ /root', '  /root/a.txt', '▾ /root/sub *', '  /root/sub/b.txt', '  /rootless.txt', '  /other'] },
      { key: 'ArrowDown', rows: ['▾ /root', '  /root/a.txt', '▾ /root/sub', '  /root/sub/b.txt *', '  /rootless.txt', '  /other'] },
      // Left on a file goes to its directory; on a collapsed one, to the directory above.
      { key: 'ArrowLeft', rows: ['▾ /root', '  /root/a.txt', '▾ /root/sub *', '  /root/sub/b.txt', '  /rootless.txt', '  /other'] },
      { key: 'ArrowLeft', rows: ['▾ /root', '  /root/a.txt', '▸ /root/sub *', '  /rootless.txt', '  /other'] },
      { key: 'ArrowLeft', rows: ['▾ /root *', '  /root/a.txt', '▸ /root/sub', '  /rootless.txt', '  /other'] },
      { key: 'ArrowLeft', rows: ['▸ /root *', '  /rootless.txt', '  /other'] },
      { key: 'End', rows: ['▸ /root', '  /rootless.txt', '  /other *'] },
      // A directory without entries below it has nothing to fold.
      { key: 'ArrowLeft', rows: ['▸ /root', '  /rootless.txt', '  /other *'] },
    ];
    for (const [i, k] of keys.entries()) {
      await page.keyboard.press(k.key);
      assert.deepEqual(await shown(page), k.rows, `${i}: ${k.key}`);
    }
  });
});

describe('copying the preview', () => {
  it('writes the preview to the clipboard, shows the copied label for 1,500 ms from each success', async () => {
    const context = await browser.newContext();
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.origin });
    const page = await context.newPage();
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
    await page.goto(server.url);
    await page.fill('#sourcePath', '/Volumes/My Disk/a.img');
    await page.click('#copyCommand');
    await page.waitForFunction(() => document.getElementById('copyCommand').textContent === '✓ 已複製指令');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      "data-recovery-cli ntfs-extract --file '/Volumes/My Disk/a.img' --record 0 --output /tmp/recovered_report.txt");
    assert.deepEqual(await status(page), { text: '指令已複製。', kind: 'ok' });
    await page.clock.runFor(1000);
    // The clipboard answers outside the fake clock: wait for the second success
    // to be shown before moving the clock on.
    await page.evaluate(() => { document.getElementById('actionStatus').textContent = ''; });
    await page.click('#copyCommand');
    await page.waitForFunction(() => document.getElementById('actionStatus').textContent === '指令已複製。');
    await page.clock.runFor(499);
    assert.equal(await page.textContent('#copyCommand'), '✓ 已複製指令');
    // The first success's timer restores the label although the button was clicked again.
    await page.clock.runFor(1);
    assert.equal(await page.textContent('#copyCommand'), '⇩ 複製復原指令');
    await page.clock.runFor(2000);
    assert.equal(await page.textContent('#copyCommand'), '⇩ 複製復原指令');
    await context.close();
  });

  it('falls back to the copy command through an off-screen text area', async () => {
    const { page, alerts } = await open({
      initScript: () => {
        Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
        window.__copies = [];
        document.execCommand = function execCommand(command) {
          const el = document.activeElement;
          window.__copies.push({
            command,
            text: el.value.slice(el.selectionStart, el.selectionEnd),
            tag: el.tagName,
            position: el.style.position,
            left: el.style.left,
          });
          return true;
        };
      },
    });
    await page.click('#btnModeApfs');
    await page.click('#copyCommand');
    const copies = await page.evaluate(() => window.__copies);
    assert.deepEqual(copies, [{ command: 'copy', text: 'data-recovery-cli apfs-info --file fixtures/images/apfs_container.img', tag: 'TEXTAREA', position: 'fixed', left: '-9999px' }]);
    assert.equal(await page.evaluate(() => document.querySelectorAll('textarea').length), 2);
    assert.equal(await page.textContent('#copyCommand'), '✓ 已複製指令');
    assert.deepEqual(await status(page), { text: '指令已複製。', kind: 'ok' });
    assert.deepEqual(alerts, []);
  });

  it('reports a failed copy in the status line and an alert', async () => {
    const cases = [
      {
        name: 'the clipboard service refuses',
        init: () => {
          Object.defineProperty(Navigator.prototype, 'clipboard', {
            get: () => ({ writeText: () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError')) }),
            configurable: true,
          });
        },
        error: 'Write permission denied.',
      },
      {
        name: 'the copy command refuses',
        init: () => {
          Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
          document.execCommand = () => false;
        },
        error: '瀏覽器拒絕執行複製指令',
      },
      {
        name: 'the copy command throws',
        init: () => {
          Object.defineProperty(Navigator.prototype, 'clipboard', { get: () => undefined, configurable: true });
          document.execCommand = () => { throw new Error('no copy here'); };
        },
        error: 'no copy here',
      },
    ];
    for (const c of cases) {
      const { page, alerts } = await open({ initScript: c.init });
      await page.click('#copyCommand');
      await page.waitForFunction(() => document.getElementById('actionStatus').textContent !== '');
      assert.deepEqual(await status(page), { text: `複製失敗：${c.error}`, kind: 'error' }, c.name);
      assert.deepEqual(alerts.map((a) => a.message), [`複製失敗：\n${c.error}`], c.name);
      assert.equal(await page.textContent('#copyCommand'), '⇩ 複製復原指令', c.name);
      assert.equal(await page.evaluate(() => document.querySelectorAll('textarea').length), 2, c.name);
    }
  });
});

describe('layout', () => {
  const VIEWPORTS = [
    { width: 1440, height: 900, narrow: false },
    { width: 1000, height: 800, narrow: true, sidebar: 240 },
    // The desktop window's start size.
    { width: 800, height: 600, narrow: true, sidebar: 200 },
  ];
  for (const viewport of VIEWPORTS) {
    it(`lays out and pictures every mode at ${viewport.width}×${viewport.height}`, async () => {
      const { page } = await open({ viewport: { width: viewport.width, height: viewport.height } });
      for (const { mode, button } of MODES) {
        await page.click(button);
        await page.mouse.move(0, viewport.height - 1);
        await page.evaluate(() => document.fonts.ready);
        const box = await page.evaluate(() => {
          const rect = (selector) => document.querySelector(selector).getBoundingClientRect().toJSON();
          return {
            sidebar: rect('.sidebar'), main: rect('.main'), panel: rect('.panel'), bar: rect('#diskBar'),
            topbar: rect('.topbar'),
            scroll: [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight],
          };
        });
        if (viewport.narrow) {
          assert.equal(box.sidebar.width, viewport.sidebar, mode);
          assert.equal(box.panel.width, viewport.width, mode);
          assert.ok(box.panel.top >= box.main.bottom - 1, mode);
        } else {
          assert.equal(box.sidebar.width, 280, mode);
          assert.equal(box.panel.width, 360, mode);
          assert.equal(box.panel.left, viewport.width - 360, mode);
          assert.equal(box.panel.height, viewport.height, mode);
        }
        assert.equal(box.topbar.height, 70, mode);
        assert.deepEqual(box.scroll, [viewport.width, viewport.height], `${mode}: the body itself must not scroll`);
        await page.screenshot({ path: screenshotPath(`page-${mode}-${viewport.width}x${viewport.height}.png`) });
      }
    });
  }
});
