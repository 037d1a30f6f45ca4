// The workbench page with a listing of a million entries, in the system's
// headless Chromium: the time from the scan's answer to the first painted
// tree, a re-parse of the same listing, and scrolls across it. Run by hand:
//
//   (cd tests/e2e && npm ci) && node bench/page_tree_bench.mjs [ENTRIES] [RUNS]
//
// The listing is made in the page (an NTFS-like tree: a directory every 50
// lines, every seventh file deleted, every thousandth partly recovered) and
// handed to the page as the answer of a stand-in bridge, so that the figures
// are the page's own work: the bridge's transfer of the text is not in them.
// The page's alerts are recorded instead of shown, since a modal alert would
// stop the clock until someone closes it.
import { launchBrowser, startPageServer } from '../tests/e2e/lib/harness.mjs';

const ENTRIES = Number(process.argv[2] || 1000000);
const RUNS = Number(process.argv[3] || 3);

function installStub(entries) {
  window.__alerts = [];
  window.alert = (message) => window.__alerts.push(message);
  const lines = new Array(entries);
  for (let i = 0; i < entries; i++) {
    const dir = `/Users/owner/Documents/project_${Math.floor(i / 50)}`;
    if (i % 50 === 0) lines[i] = `${dir}\tDirectory\tAllocated\tsize=-\tid=${64 + i}`;
    else {
      const status = i % 7 === 0 ? 'Deleted' : 'Allocated';
      const missing = i % 1000 === 1 ? '\tmissing=4096+4096' : '';
      lines[i] = `${dir}/file_${i}.dat\tFile\t${status}\tsize=${(i * 7919) % 10000000}\tid=${64 + i}${missing}`;
    }
  }
  window.__listing = `${lines.join('\n')}\n`;
  window.__scans = [];
  window.__VARNO__ = {
    core: {
      invoke: (command) => (command === 'run_recovery_scan'
        ? new Promise((resolve) => window.__scans.push(resolve))
        : new Promise(() => {})),
    },
    dialog: { open: () => Promise.resolve(null), save: () => Promise.resolve(null) },
  };
}

// In the page: times from the answer to the painted tree, a re-parse, and scrolls.
async function measure(entries) {
  const $ = (id) => document.getElementById(id);
  // Resolves once the frame after the current task has been painted.
  const painted = () => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0)));
  const shownRows = () => [...$('treeBody').querySelectorAll('.tree-row')];
  const firstInView = () => {
    const top = $('treeBody').getBoundingClientRect().top;
    const row = shownRows().find((r) => r.getBoundingClientRect().bottom > top + 1);
    return row ? Number(row.dataset.index) : -1;
  };
  await painted();
  $('runRealScan').click();
  const report = `NTFS Scan Report\nrecords_scanned: ${entries}\nfiles: ${entries}\ndeleted: 0\n`;
  let t0 = performance.now();
  window.__scans[window.__scans.length - 1]({ report, vfs: window.__listing });
  while ($('entryCount').textContent !== `${entries} 個項目`) await new Promise((ok) => setTimeout(ok, 0));
  await painted();
  const answerToTree = performance.now() - t0;
  const rowsInDom = shownRows().length;

  t0 = performance.now();
  $('parseInputs').click();
  await painted();
  const reparse = performance.now() - t0;

  // Scrolls by one view twenty times, then to the middle, the end and back to the top.
  const body = $('treeBody');
  const steps = [];
  for (let i = 1; i <= 20; i++) steps.push(body.clientHeight * i);
  steps.push((body.scrollHeight - body.clientHeight) / 2, body.scrollHeight, 0);
  const scrolls = [];
  for (const to of steps) {
    const s0 = performance.now();
    body.scrollTop = to;
    await painted();
    scrolls.push(performance.now() - s0);
  }
  body.scrollTop = body.scrollHeight;
  await painted();
  const lastRow = shownRows().at(-1);
  const endIndex = lastRow ? Number(lastRow.dataset.index) : -1;
  body.scrollTop = (body.scrollHeight - body.clientHeight) / 2;
  await painted();
  const middle = firstInView();
  body.scrollTop = 0;
  await painted();
  return {
    answerToTree,
    reparse,
    scrollMax: Math.max(...scrolls),
    scrollMedian: scrolls.sort((a, b) => a - b)[Math.floor(scrolls.length / 2)],
    rowsInDom,
    endIndex,
    middle,
    selected: document.querySelector('#treeBody .tree-row.selected')?.dataset.index ?? null,
    alerts: window.__alerts,
  };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const server = await startPageServer();
const browser = await launchBrowser();
const results = [];
try {
  for (let run = 0; run < RUNS; run++) {
    const context = await browser.newContext({ viewport: { width: 1440, height: 900 } });
    const page = await context.newPage();
    await page.addInitScript(installStub, ENTRIES);
    await page.goto(server.url);
    await page.waitForTimeout(600);
    const result = await page.evaluate(measure, ENTRIES);
    results.push(result);
    console.log(`run ${run + 1}: answer→painted tree ${result.answerToTree.toFixed(0)} ms, re-parse ${result.reparse.toFixed(0)} ms, `
      + `scroll median ${result.scrollMedian.toFixed(1)} ms, max ${result.scrollMax.toFixed(1)} ms; `
      + `${result.rowsInDom} rows in the DOM, last row at the end ${result.endIndex}, first row at the middle ${result.middle}`);
    if (result.endIndex !== ENTRIES - 1) throw new Error(`the end of the tree shows row ${result.endIndex}, not ${ENTRIES - 1}`);
    if (result.alerts.at(-1) !== '✓ 掃描成功！已自動加載實體/映像檔的真實數據。') throw new Error(`the scan did not succeed: ${result.alerts}`);
    await context.close();
  }
} finally {
  await browser.close();
  await server.close();
}
console.log(`${ENTRIES} entries, median of ${RUNS}: answer→painted tree ${median(results.map((r) => r.answerToTree)).toFixed(0)} ms, `
  + `re-parse ${median(results.map((r) => r.reparse)).toFixed(0)} ms, `
  + `scroll step ${median(results.map((r) => r.scrollMedian)).toFixed(1)} ms (worst ${Math.max(...results.map((r) => r.scrollMax)).toFixed(1)} ms)`);
