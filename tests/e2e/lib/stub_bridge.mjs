// A stand-in for the desktop bridge with the job service, for page tests:
// every call is recorded and stays pending until the test settles it, and the
// test sends progress events as the shell would.

// Runs in the page before its own script: core, dialog and jobs. Every call is
// recorded with the functions that settle it; __stub.emit sends a progress
// event to the page's listeners as the shell would.
export function installStub() {
  window.__stub = { calls: [], listeners: new Set() };
  const record = (ns, op, args) => new Promise((resolve, reject) => {
    window.__stub.calls.push({ ns, op, args, resolve, reject });
  });
  window.__stub.emit = (event) => { for (const listener of window.__stub.listeners) listener(event); };
  window.__VARNO__ = {
    // The mode table query stays unanswered: the page keeps its own list.
    core: { invoke: (command, args) => (command === 'list_recovery_modes' ? new Promise(() => {}) : record('core', 'invoke', [command, args])) },
    dialog: { open: (o) => record('dialog', 'open', [o]), save: (o) => record('dialog', 'save', [o]) },
    jobs: {
      onProgress: (listener) => {
        window.__stub.listeners.add(listener);
        return () => window.__stub.listeners.delete(listener);
      },
      cancel: (jobId) => record('jobs', 'cancel', [jobId]),
    },
  };
}

export const calls = (page) => page.evaluate(() => window.__stub.calls.map(({ ns, op, args }) => ({ ns, op, args })));
export const listeners = (page) => page.evaluate(() => window.__stub.listeners.size);
export const emit = (page, event) => page.evaluate((e) => window.__stub.emit(e), event);

export async function settle(page, index, how, value) {
  await page.evaluate(([i, h, v]) => {
    const call = window.__stub.calls[i];
    if (h === 'resolve') call.resolve(v);
    else call.reject(v);
  }, [index, how, value]);
}

// The progress rows as the user reads them.
export const jobRows = (page) => page.$$eval('#jobList .job', (rows) => rows.map((row) => ({
  id: row.dataset.jobId,
  state: row.dataset.state,
  label: row.querySelector('.job-label').textContent,
  width: row.querySelector('.job-fill').style.width,
  text: row.querySelector('.job-text').textContent,
  cancel: row.querySelector('.job-cancel').hidden ? null : row.querySelector('.job-cancel').textContent,
  cancelDisabled: row.querySelector('.job-cancel').disabled,
})));
export const listShown = (page) => page.$eval('#jobList', (el) => !el.hidden && getComputedStyle(el).display !== 'none');
// Polls from the test's side, so that it works under the page's paused clock too.
export async function waitUntil(page, predicate, arg) {
  for (let i = 0; i < 500; i++) {
    if (await page.evaluate(predicate, arg)) return;
    await new Promise((ok) => setTimeout(ok, 10));
  }
  throw new Error(`timed out waiting for ${predicate}`);
}
export const waitEnabled = (page, id) => waitUntil(page, (i) => !document.getElementById(i).disabled, id);
