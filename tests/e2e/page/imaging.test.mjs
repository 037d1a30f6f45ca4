// The page's rescue imaging block with a stand-in bridge: it starts the
// run_imaging job with the three paths, shows the phase, the rescued and bad
// bytes, the rate and the time left from the job's events, cancels it and
// continues it, and scans the finished image.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, status } from '../lib/harness.mjs';
import { calls, emit, installStub, settle, waitUntil } from '../lib/stub_bridge.mjs';

const MiB = 1024 ** 2;
const GiB = 1024 ** 3;

let server;
let browser;
const opened = [];

async function open({ stub = true } = {}) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  const alerts = [];
  page.on('dialog', async (dialog) => {
    alerts.push(dialog.message());
    await dialog.accept();
  });
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (stub) await page.addInitScript(installStub);
  await page.goto(server.url);
  const session = { context, page, alerts, errors };
  opened.push(session);
  return session;
}

const stats = (page) => page.evaluate(() => Object.fromEntries(
  ['imagingPhase', 'imagingRescued', 'imagingBad', 'imagingRate', 'imagingLeft'].map((id) => [id, document.getElementById(id).textContent])));
const shown = (page, id) => page.$eval(`#${id}`, (el) => !el.hidden);

before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
  assert.deepEqual(opened.flatMap(({ errors }) => errors.map(String)), [], 'script errors');
});

describe('rescue imaging in the page', () => {
  it('is offered only with the desktop bridge', async () => {
    const { page } = await open({ stub: false });
    assert.equal(await shown(page, 'startImaging'), false);
    assert.equal(await page.textContent('#imagingNote'), '故障磁碟請先完整複製成映像檔，再掃描映像檔：製作映像需要桌面 App。');
  });

  it('runs, shows progress, is cancelled, continues and scans the finished image', async () => {
    const { page, alerts } = await open();
    await waitUntil(page, () => !document.getElementById('startImaging').hidden);
    await page.fill('#sourcePath', '/dev/sdz');
    await page.fill('#imagingOutput', '/mnt/safe/sdz.img');
    await page.fill('#imagingMap', '/mnt/safe/sdz.map');
    await page.fill('#imagingRetries', '2');
    await page.click('#startImaging');
    let [call] = await calls(page);
    const { jobId, ...request } = call.args[1];
    assert.equal(call.args[0], 'run_imaging');
    assert.deepEqual(request, { filePath: '/dev/sdz', imagePath: '/mnt/safe/sdz.img', mapPath: '/mnt/safe/sdz.map', retries: 2 });
    assert.equal(typeof jobId, 'string');
    assert.equal(await page.$eval('#startImaging', (el) => el.disabled), true, 'one run at a time');

    await emit(page, { jobId, phase: 'copying', pass: 1, done: 300 * MiB, total: GiB, rescued: 256 * MiB, bad: 44 * MiB,
      nonTried: 724 * MiB, rate: 64 * MiB, secondsLeft: 12 });
    // Another job's event changes nothing.
    await emit(page, { jobId: `${jobId}-x`, phase: 'scraping', pass: 1, done: 0, total: 1, rescued: 0, bad: 0, nonTried: 1, rate: 0, secondsLeft: null });
    assert.deepEqual(await stats(page), {
      imagingPhase: '複製（第 1 輪）',
      imagingRescued: '256.0 MB / 1.00 GB（25.0%）',
      imagingBad: '44.0 MB',
      imagingRate: '64.0 MB/s',
      imagingLeft: '約 12 秒',
    });
    await emit(page, { jobId, phase: 'scraping', pass: 1, done: GiB - MiB, total: GiB, rescued: GiB - 2 * MiB, bad: MiB,
      nonTried: 0, rate: 0, secondsLeft: null });
    assert.equal((await stats(page)).imagingPhase, '逐磁區讀取');
    assert.equal((await stats(page)).imagingRate, '計算中…');
    assert.equal((await stats(page)).imagingLeft, '計算中…');

    // Cancel: the job service is asked to stop it; the run answers "stopped".
    await page.click('#cancelImaging');
    [, call] = await calls(page);
    assert.deepEqual(call, { ns: 'jobs', op: 'cancel', args: [jobId] });
    await settle(page, 1, 'resolve', true);
    await settle(page, 0, 'resolve', { imagePath: '/mnt/safe/sdz.img', mapPath: '/mnt/safe/sdz.map', size: GiB, rescued: GiB - 2 * MiB,
      unreadable: MiB, nonTried: MiB, finished: false, stopped: true, resumed: false, badRanges: [], manifest: null, sha256: null });
    await waitUntil(page, () => !document.getElementById('startImaging').disabled);
    assert.equal(await page.textContent('#startImaging'), '繼續製作映像');
    assert.equal(await page.textContent('#imagingPhase'), '已暫停');
    assert.match((await status(page)).text, /^已暫停製作映像，對應表已儲存/);
    assert.equal(await shown(page, 'scanImage'), false);

    // Continue: the same paths again; it finishes.
    await page.click('#startImaging');
    call = (await calls(page))[2];
    assert.equal(call.args[0], 'run_imaging');
    assert.equal(call.args[1].mapPath, '/mnt/safe/sdz.map');
    assert.notEqual(call.args[1].jobId, jobId);
    await settle(page, 2, 'resolve', { imagePath: '/mnt/safe/sdz.img', mapPath: '/mnt/safe/sdz.map', size: GiB, rescued: GiB - 512,
      unreadable: 512, nonTried: 0, finished: true, stopped: false, resumed: true, badRanges: [[4096, 4608]],
      manifest: '/mnt/safe/sdz.img.manifest.txt', sha256: 'a'.repeat(64) });
    await waitUntil(page, () => !document.getElementById('scanImage').hidden);
    assert.equal(await page.textContent('#imagingPhase'), '完成');
    assert.equal((await status(page)).text, '映像製作完成：已救回 1024.0 MB，無法讀取 512 B。');
    assert.equal(await page.textContent('#startImaging'), '開始製作映像');

    // Scan the image: it becomes the source.
    await page.click('#scanImage');
    assert.equal(await page.inputValue('#sourcePath'), '/mnt/safe/sdz.img');
    call = (await calls(page))[3];
    assert.equal(call.args[0], 'run_recovery_scan');
    assert.equal(call.args[1].filePath, '/mnt/safe/sdz.img');
    assert.deepEqual(alerts, []);
  });

  it('shows an error and refuses a bad retry count', async () => {
    const { page, alerts } = await open();
    await waitUntil(page, () => !document.getElementById('startImaging').hidden);
    await page.fill('#imagingRetries', '-1');
    await page.click('#startImaging');
    assert.deepEqual(await calls(page), []);
    assert.equal(alerts.pop(), '重試次數無效：「-1」，請輸入 0 到 1000 的整數。');
    await page.fill('#imagingRetries', '0');
    await page.click('#startImaging');
    await settle(page, 0, 'reject', 'the image /tmp/rescue.img already exists and is not replaced; to continue it, name its map');
    await waitUntil(page, () => !document.getElementById('startImaging').disabled);
    assert.equal((await status(page)).text, '製作映像失敗：the image /tmp/rescue.img already exists and is not replaced; to continue it, name its map');
    assert.equal(await shown(page, 'scanImage'), false);
  });
});
