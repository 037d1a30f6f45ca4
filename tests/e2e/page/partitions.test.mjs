// The partitions section of the page: listing a source's volumes through the
// bridge, choosing one for the offset and the mode, the deep search, failures,
// and what the section says without the desktop shell.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, openPage, screenshotPath, startPageServer, status } from '../lib/harness.mjs';

// A bridge whose calls stay pending until the test settles them.
function installStub() {
  window.__stub = { calls: [] };
  const record = (ns, op, args) => new Promise((resolve, reject) => {
    window.__stub.calls.push({ ns, op, args, resolve, reject });
  });
  window.__VARNO__ = {
    // The mode table query stays unanswered: the page keeps its own list.
    core: { invoke: (command, args) => (command === 'list_recovery_modes' ? new Promise(() => {}) : record('core', 'invoke', [command, args])) },
    dialog: { open: (options) => record('dialog', 'open', [options]), save: (options) => record('dialog', 'save', [options]) },
  };
}

// list_partitions of fixtures/images/part_gpt_names.img, as the router answers it.
const GPT_ANSWER = {
  scheme: 'gpt',
  sector_size: 512,
  partitions: [
    { number: 1, slot: '000', start: 1048576, length: 2097152, type: 'Microsoft basic data', name: 'Basic data', filesystem: 'ntfs' },
    { number: 2, slot: '001', start: 3145728, length: 1048576, type: 'Microsoft basic data', name: 'Transfer', filesystem: 'exfat' },
    { number: 3, slot: '002', start: 4194304, length: 1048576, type: 'Linux filesystem', name: 'linux root', filesystem: 'ext4' },
    { number: 4, slot: '003', start: 5242880, length: 2097152, type: 'Apple APFS', name: 'Apple 容器', filesystem: 'apfs' },
  ],
  unallocated: [{ start: 17408, length: 1031168 }, { start: 7340032, length: 1048576 }],
  layout: [],
  notes: [],
};
const GPT_ROWS = [
  ['1', '1048576', '2.00 MB', 'ntfs', 'Basic data'],
  ['2', '3145728', '1.00 MB', 'exfat', 'Transfer'],
  ['3', '4194304', '1.00 MB', 'ext4', 'linux root'],
  ['4', '5242880', '2.00 MB', 'apfs', 'Apple 容器'],
];
// fixtures/images/part_wiped.img searched deeply (its FAT find marked as overlapping a
// partition, to show how such a find reads).
const WIPED_ANSWER = {
  scheme: 'none',
  sector_size: 512,
  partitions: [],
  unallocated: [{ start: 0, length: 8388608 }],
  layout: [],
  notes: [],
  found: [
    { start: 1048576, length: 2097152, filesystem: 'ntfs', evidence: 'primary and backup boot sectors', partition: null, same_start: false },
    { start: 4194304, length: null, filesystem: 'exfat', evidence: 'primary and backup boot regions', partition: null, same_start: false },
    { start: 6291456, length: 1048576, filesystem: 'fat12', evidence: 'primary boot sector', partition: 2, same_start: true },
  ],
};

let server;
let browser;
const opened = [];

async function open({ bridge = true, viewport } = {}) {
  const session = await openPage(browser, { url: server.url, viewport, initScript: bridge ? installStub : undefined });
  opened.push(session);
  return session;
}

const calls = (page) => page.evaluate(() => window.__stub.calls.map(({ ns, op, args }) => ({ ns, op, args })));
const invokes = async (page) => (await calls(page)).filter(({ ns }) => ns === 'core').map(({ args }) => args);

async function settle(page, index, how, value) {
  await page.evaluate(([i, h, v]) => {
    const call = window.__stub.calls[i];
    if (h === 'resolve') call.resolve(v);
    else call.reject(v);
  }, [index, how, value]);
}

const rows = (page) => page.$$eval('#partitionList .part-row', (list) => list.map((row) => [...row.children].map((cell) => cell.textContent)));
const captions = (page) => page.$$eval('#partitionList .part-caption', (list) => list.map((c) => c.textContent));
const note = (page) => page.$eval('#partitionNote', (el) => ({ text: el.textContent, error: el.classList.contains('part-error') }));
const fields = (page) => page.evaluate(() => ({
  title: document.getElementById('modeTitle').textContent,
  source: document.getElementById('sourcePath').value,
  offset: document.getElementById('volumeOffset').value,
  preview: document.getElementById('commandPreview').textContent,
}));
const buttons = (page) => page.evaluate(() => ['listPartitions', 'deepSearchPartitions'].map((id) => {
  const el = document.getElementById(id);
  return { label: el.textContent, hidden: el.hidden, disabled: el.disabled };
}));
const waitNote = (page, before) => page.waitForFunction((b) => document.getElementById('partitionNote').textContent !== b, before);

// Lists the partitions of `source` with the button and answers the call.
async function listWith(page, source, answer) {
  await page.fill('#sourcePath', source);
  const index = (await calls(page)).length;
  await page.click('#listPartitions');
  const before = (await note(page)).text;
  await settle(page, index, 'resolve', answer);
  await waitNote(page, before);
}

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  assert.deepEqual(opened.flatMap(({ errors }) => errors.map(String)), [], 'script errors');
});

describe('the partitions section', () => {
  it('without the desktop shell says it needs the app and offers no buttons', async () => {
    const { page, alerts } = await open({ bridge: false });
    await page.waitForTimeout(600);
    assert.deepEqual(await note(page), { text: '列出分割區需要桌面 App：以瀏覽器開啟本頁時無法讀取磁碟，請自行輸入起始偏移。', error: false });
    assert.deepEqual((await buttons(page)).map(({ hidden }) => hidden), [true, true]);
    assert.deepEqual(await rows(page), []);
    assert.deepEqual(alerts, []);
  });

  it('lists the partitions of the source, pending state first', async () => {
    const { page, alerts } = await open();
    assert.deepEqual(await note(page), { text: '選擇來源後會列出其分割區；點選一列即設定起始偏移與對應模式。', error: false });
    await page.fill('#sourcePath', '  /images/gpt disk.img ');
    await page.click('#listPartitions');
    assert.deepEqual(await invokes(page), [['list_partitions', { filePath: '/images/gpt disk.img' }]]);
    assert.deepEqual(await buttons(page), [
      { label: '讀取中...', hidden: false, disabled: true },
      { label: '深度搜尋', hidden: false, disabled: true },
    ]);
    assert.deepEqual(await note(page), { text: '正在讀取分割表...', error: false });
    assert.deepEqual(await status(page), { text: '讀取分割表中...', kind: '' });

    await settle(page, 0, 'resolve', GPT_ANSWER);
    await waitNote(page, '正在讀取分割表...');
    assert.deepEqual(await rows(page), GPT_ROWS);
    assert.deepEqual(await note(page), { text: 'GPT，磁區 512 位元組，4 個分割區。', error: false });
    assert.deepEqual(await status(page), { text: '已列出 4 個分割區。', kind: 'ok' });
    assert.deepEqual((await buttons(page)).map(({ label, disabled }) => [label, disabled]), [['列出分割區', false], ['深度搜尋', false]]);
    assert.deepEqual(alerts, []);
  });

  it('shows the notes of a damaged table and suggests the deep search when there is no table', async () => {
    const { page } = await open();
    await listWith(page, '/images/bad.img', { ...GPT_ANSWER, notes: ['primary GPT header damaged; the backup header was used'] });
    assert.deepEqual(await note(page), { text: 'GPT，磁區 512 位元組，4 個分割區。\n注意：primary GPT header damaged; the backup header was used', error: false });
    await listWith(page, '/images/wiped.img', { ...WIPED_ANSWER, found: undefined });
    assert.deepEqual(await rows(page), []);
    assert.deepEqual(await note(page), { text: '無分割表，磁區 512 位元組，0 個分割區。可用「深度搜尋」尋找分割表已遺失的磁碟區。', error: false });
  });

  it('choosing a partition sets the offset and the matching mode, and the scan and preview use them', async () => {
    const cases = [
      { row: 0, from: '#btnModeExfat', title: 'NTFS 磁碟分析診斷', offset: '1048576', status: '已選擇分割區 1：起始偏移 1048576，模式 ntfs。',
        preview: /^data-recovery-cli ntfs-extract --file \/images\/gpt.img --offset 1048576 --record 0 /, mode: 'ntfs' },
      { row: 1, from: '#btnModeNtfs', title: 'exFAT 檔案系統掃描', offset: '3145728', status: '已選擇分割區 2：起始偏移 3145728，模式 exfat。',
        preview: /^data-recovery-cli exfat-extract --file \/images\/gpt.img --offset 3145728 --entry-id 65536 /, mode: 'exfat' },
      { row: 3, from: '#btnModeNtfs', title: 'APFS 超級區塊診斷', offset: '5242880', status: '已選擇分割區 4：起始偏移 5242880，模式 apfs。',
        preview: /^data-recovery-cli apfs-info --file \/images\/gpt.img --offset 5242880$/, mode: 'apfs' },
      // No mode reads ext4: the mode stays as it was.
      { row: 2, from: '#btnModeCarver', title: 'File Carving 彫刻模式', offset: '4194304', status: '已選擇分割區 3：起始偏移 4194304。',
        preview: /^data-recovery-cli carve --file \/images\/gpt.img --offset 4194304 --output-dir /, mode: 'carver' },
    ];
    for (const c of cases) {
      const { page, context } = await open();
      await page.click(c.from);
      await listWith(page, '/images/gpt.img', GPT_ANSWER);
      await page.click(`#partitionList .part-row[data-index="${c.row}"]`);
      const shown = await fields(page);
      assert.equal(shown.title, c.title, `row ${c.row}`);
      assert.equal(shown.source, '/images/gpt.img', `row ${c.row}`);
      assert.equal(shown.offset, c.offset, `row ${c.row}`);
      assert.match(shown.preview, c.preview, `row ${c.row}`);
      assert.deepEqual(await status(page), { text: c.status, kind: 'ok' }, `row ${c.row}`);
      assert.deepEqual(await page.$$eval('#partitionList .part-row.selected', (list) => list.map((r) => r.dataset.index)), [String(c.row)]);
      // The listing stays on screen after the mode switch.
      assert.deepEqual(await rows(page), GPT_ROWS, `row ${c.row}`);

      await page.click('#runRealScan');
      const scans = (await invokes(page)).filter(([command]) => command === 'run_recovery_scan');
      // An NTFS scan reads the whole MFT unless a smaller count is chosen.
      const count = c.mode === 'ntfs' ? 'all' : 100;
      assert.deepEqual(scans, [['run_recovery_scan', { filePath: '/images/gpt.img', mode: c.mode, offset: Number(c.offset), count }]], `row ${c.row}`);
      await context.close();
    }
  });

  it('choosing from the listing of another source puts that source back, and typing an offset unmarks the row', async () => {
    const { page } = await open();
    await listWith(page, '/images/gpt.img', GPT_ANSWER);
    await page.fill('#sourcePath', '/images/other.img');
    assert.equal(await page.$eval('#partitionList', (el) => el.classList.contains('part-stale')), true);
    await page.click('#partitionList .part-row[data-index="1"]');
    assert.deepEqual((await fields(page)).source, '/images/gpt.img');
    assert.equal(await page.$eval('#partitionList', (el) => el.classList.contains('part-stale')), false);
    await page.fill('#volumeOffset', '512');
    assert.deepEqual(await page.$$eval('#partitionList .part-row.selected', (list) => list.length), 0);
    assert.match((await fields(page)).preview, / --offset 512 /);
  });

  it('runs the deep search and lists its finds, which can be chosen the same way', async () => {
    const { page, alerts } = await open();
    await page.fill('#sourcePath', '/images/wiped.img');
    await page.click('#deepSearchPartitions');
    assert.deepEqual(await invokes(page), [['list_partitions', { filePath: '/images/wiped.img', deep: true }]]);
    assert.deepEqual((await buttons(page)).map(({ label, disabled }) => [label, disabled]), [['列出分割區', true], ['搜尋中...', true]]);
    assert.deepEqual(await status(page), { text: '深度搜尋中...', kind: '' });
    await settle(page, 0, 'resolve', WIPED_ANSWER);
    await waitNote(page, '正在深度搜尋遺失的磁碟區...');
    assert.deepEqual(await captions(page), ['深度搜尋結果（3）']);
    assert.deepEqual(await rows(page), [
      ['+', '1048576', '2.00 MB', 'ntfs', 'primary and backup boot sectors'],
      ['+', '4194304', '?', 'exfat', 'primary and backup boot regions'],
      ['+', '6291456', '1.00 MB', 'fat12', 'primary boot sector（分割區 2）'],
    ]);
    assert.deepEqual(await note(page), { text: '無分割表，磁區 512 位元組，0 個分割區；深度搜尋找到 3 個磁碟區。', error: false });
    assert.deepEqual(await status(page), { text: '深度搜尋完成：找到 3 個磁碟區。', kind: 'ok' });

    await page.click('#partitionList .part-row[data-kind="f"][data-index="1"]');
    const shown = await fields(page);
    assert.deepEqual([shown.title, shown.source, shown.offset], ['exFAT 檔案系統掃描', '/images/wiped.img', '4194304']);
    assert.match(shown.preview, /--file \/images\/wiped.img --offset 4194304 /);
    assert.deepEqual(await status(page), { text: '已選擇深度搜尋找到的 exfat 磁碟區：起始偏移 4194304，模式 exfat。', kind: 'ok' });
    assert.deepEqual(alerts, []);
  });

  it('shows an error answer in the section and the status line, and clears the list', async () => {
    const cases = [
      { answer: ['reject', 'Read error: Device read failed at offset 0: Input/output error'], shown: '分割區讀取失敗：Read error: Device read failed at offset 0: Input/output error' },
      { answer: ['reject', '找不到指定的來源映像檔或設備：/images/none.img'], shown: '分割區讀取失敗：找不到指定的來源映像檔或設備：/images/none.img' },
      { answer: ['resolve', { scheme: 'gpt' }], shown: '分割區讀取失敗：分割區結果缺少 partitions 清單' },
    ];
    for (const c of cases) {
      const { page, context, alerts } = await open();
      await listWith(page, '/images/gpt.img', GPT_ANSWER);
      await page.fill('#sourcePath', '/images/none.img');
      await page.click('#listPartitions');
      await settle(page, 1, ...c.answer);
      await waitNote(page, '正在讀取分割表...');
      assert.deepEqual(await note(page), { text: c.shown, error: true });
      assert.deepEqual(await status(page), { text: c.shown, kind: 'error' });
      assert.deepEqual(await rows(page), []);
      assert.deepEqual((await buttons(page)).map(({ disabled }) => disabled), [false, false]);
      assert.deepEqual(alerts, []);
      await context.close();
    }
  });

  it('shows only the answer of the latest request', async () => {
    const { page } = await open();
    await page.fill('#sourcePath', '/images/first.img');
    await page.click('#deepSearchPartitions');
    await page.click('#browseSource');
    await settle(page, 1, 'resolve', '/images/second.img');
    await page.waitForFunction(() => window.__stub.calls.length === 3);
    assert.deepEqual((await invokes(page))[1], ['list_partitions', { filePath: '/images/second.img' }]);
    // The chosen source's listing keeps the status line on the choice.
    assert.deepEqual(await status(page), { text: '已選擇來源路徑。', kind: 'ok' });
    await settle(page, 2, 'resolve', GPT_ANSWER);
    await waitNote(page, '正在讀取分割表...');
    await settle(page, 0, 'resolve', WIPED_ANSWER);
    await page.waitForTimeout(100);
    assert.deepEqual(await rows(page), GPT_ROWS);
    assert.deepEqual(await status(page), { text: '已選擇來源路徑。', kind: 'ok' });
  });

  it('pictures the section at 1440×900 and 1000×800', async () => {
    for (const viewport of [{ width: 1440, height: 900 }, { width: 1000, height: 800 }]) {
      const { page, context } = await open({ viewport });
      await page.click('#btnModeExfat');
      await listWith(page, '/images/gpt.img', GPT_ANSWER);
      await page.click('#partitionList .part-row[data-index="1"]');
      const box = await page.$eval('#partitionsSection', (el) => { const r = el.getBoundingClientRect(); return { w: r.width, h: r.height }; });
      assert.ok(box.w > 200 && box.h > 60, JSON.stringify(box));
      // No cell of a row spills out of its row.
      const spill = await page.$$eval('#partitionList .part-row > span', (cells) => cells.filter((cell) => {
        const c = cell.getBoundingClientRect(); const r = cell.parentElement.getBoundingClientRect();
        return c.left < r.left - 0.5 || c.right > r.right + 0.5;
      }).length);
      assert.equal(spill, 0);
      await page.screenshot({ path: screenshotPath(`partitions-${viewport.width}x${viewport.height}.png`) });
      await context.close();
    }
  });
});
