// The page's image verification block with a stand-in bridge: the request
// goes as a job, its answer shows the container's state and each digest's
// verdict, a stop shows as cancelled, and a failure says why.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, screenshotPath, startPageServer } from '../lib/harness.mjs';
import { calls, emit, installStub, settle, waitUntil } from '../lib/stub_bridge.mjs';

let server;
let browser;
const opened = [];

async function open() {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.on('dialog', (dialog) => dialog.accept());
  await page.addInitScript(installStub);
  await page.goto(server.url);
  opened.push({ context, errors });
  return page;
}

const lines = (page) => page.$$eval('#verifyResult .verify-line', (rows) => rows.map((row) => {
  const [label, value] = row.querySelectorAll('span');
  return `${label.textContent}｜${value.textContent}｜${value.className}`;
}));
const note = (page) => page.$eval('#verifyNote', (el) => el.textContent);
const button = (page) => page.$eval('#verifyImage', (el) => ({ hidden: el.hidden, disabled: el.disabled, text: el.textContent }));
const waitIdle = (page) => waitUntil(page, () => !document.getElementById('verifyImage').disabled);

const MD5 = 'f16324ee8cd3e0d8df388b395dbe64eb';
const SHA1 = '7a789d186bacaf04bdec6cafc1e13e3f4e7fdc78';
const SHA256 = '9b52de4b9dd8089bf36e1abf3b5350e99db7f10864aaaa8fb86abfab1bb18876';

function answer(overrides = {}) {
  return {
    container: 'EWF',
    files: ['a.E01', 'a.E02', 'a.E03'],
    size: 4194304,
    sectorSize: 512,
    chunkSize: 32768,
    containerIntact: true,
    checksumErrors: [],
    acquiryErrors: [],
    hashes: [
      { algorithm: 'MD5', computed: MD5, stored: MD5, verdict: 'match' },
      { algorithm: 'SHA-1', computed: SHA1, stored: SHA1, verdict: 'match' },
      { algorithm: 'SHA-256', computed: SHA256, stored: null, verdict: 'not_stored' },
    ],
    cancelled: false,
    verified: true,
    ...overrides,
  };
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

describe('image verification in the page', () => {
  it('runs as a job and shows the container and each verdict', async () => {
    const page = await open();
    await waitUntil(page, () => !document.getElementById('verifyImage').hidden);
    await page.fill('#sourcePath', 'evidence/disk.E01');
    await page.click('#verifyImage');
    const [call] = await calls(page);
    assert.equal(call.args[0], 'run_image_verify');
    const { jobId, ...rest } = call.args[1];
    assert.deepEqual(rest, { filePath: 'evidence/disk.E01' });
    assert.match(jobId, /^verify-/);
    assert.deepEqual(await button(page), { hidden: false, disabled: true, text: '驗證中...' });
    await emit(page, { jobId, phase: 'verify', done: 2097152, total: 4194304 });
    const row = await page.$eval('#jobList .job', (el) => ({ label: el.querySelector('.job-label').textContent, width: el.querySelector('.job-fill').style.width }));
    assert.deepEqual(row, { label: '驗證進度', width: '50%' });

    await settle(page, 0, 'resolve', answer());
    await waitIdle(page);
    assert.deepEqual(await lines(page), [
      '容器｜EWF（E01），3 個區段檔，4194304 位元組｜',
      '容器狀態｜完整：每個區塊的檢查碼皆正確｜verify-ok',
      '擷取紀錄｜擷取時沒有無法讀取的範圍｜',
      `MD5｜${MD5}（與儲存的雜湊相符）｜verify-ok verify-hash`,
      `SHA-1｜${SHA1}（與儲存的雜湊相符）｜verify-ok verify-hash`,
      `SHA-256｜${SHA256}（映像檔未儲存此雜湊）｜verify-hash`,
      '結果｜驗證通過｜verify-ok',
    ]);
    assert.equal(await note(page), 'evidence/disk.E01 的驗證結果：');
    assert.equal(await page.$$eval('#jobList .job', (rows) => rows.length), 0);
    await page.screenshot({ path: screenshotPath('verify-passed.png') });
  });

  it('shows a damaged container, a mismatch, a stop and a failure', async () => {
    const page = await open();
    await waitUntil(page, () => !document.getElementById('verifyImage').hidden);
    await page.fill('#sourcePath', 'evidence/bad.E01');
    const damaged = answer({
      containerIntact: false,
      checksumErrors: [{ begin: 131072, end: 163840 }],
      acquiryErrors: [{ begin: 0, end: 512 }],
      hashes: [
        { algorithm: 'MD5', computed: MD5, stored: '3ed425b507b9bbbf789af5345a2d0f20', verdict: 'mismatch' },
        { algorithm: 'SHA-1', computed: SHA1, stored: SHA1, verdict: 'match' },
        { algorithm: 'SHA-256', computed: SHA256, stored: null, verdict: 'not_stored' },
      ],
      verified: false,
    });
    await page.click('#verifyImage');
    await settle(page, 0, 'resolve', damaged);
    await waitIdle(page);
    const shown = await lines(page);
    assert.deepEqual(shown.slice(1, 4), [
      '容器狀態｜受損：檢查碼錯誤的區塊位於 位元組 131072-163840｜verify-bad',
      '擷取紀錄｜擷取時無法讀取：位元組 0-512｜verify-bad',
      `MD5｜${MD5}（與儲存的 3ed425b507b9bbbf789af5345a2d0f20 不符）｜verify-bad verify-hash`,
    ]);
    assert.equal(shown.at(-1), '結果｜驗證未通過｜verify-bad');
    await page.screenshot({ path: screenshotPath('verify-damaged.png') });

    // A stop through the job's cancel button: the row stays marked cancelled.
    await page.click('#verifyImage');
    const second = (await calls(page))[1];
    await page.click('#jobList .job-cancel');
    const cancel = (await calls(page))[2];
    assert.deepEqual(cancel, { ns: 'jobs', op: 'cancel', args: [second.args[1].jobId] });
    await settle(page, 2, 'resolve', true);
    await settle(page, 1, 'resolve', answer({ hashes: [], cancelled: true, verified: false }));
    await waitIdle(page);
    assert.equal((await lines(page)).at(-1), '結果｜已取消驗證，未計算雜湊｜verify-bad');
    assert.equal(await page.$eval('#jobList .job', (el) => el.dataset.state), 'cancelled');

    await page.click('#verifyImage');
    await settle(page, 3, 'reject', 'EWF set evidence/bad.E01: segment evidence/bad.E02 is missing');
    await waitIdle(page);
    assert.deepEqual(await lines(page), []);
    assert.equal(await note(page), '驗證失敗：EWF set evidence/bad.E01: segment evidence/bad.E02 is missing');
  });
});
