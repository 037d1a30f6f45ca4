// The bridge object the desktop shell injects at document start. Every call
// goes to the shell as one script message with a reply; the reply is
// {ok: true, value} or {ok: false, error}, and the promise resolves or rejects
// with the plain value or error text.
//
// Running jobs: a scan or extraction invoked with a string "jobId" reports its
// progress as events {jobId, phase, done, total}; the shell hands each one to
// the hidden function __BRIDGE_NAME___jobEvent, which passes it to every
// listener added with jobs.onProgress. jobs.cancel(jobId) asks the shell to
// stop that job (the routed "cancel_job" command) and resolves true when a job
// of that id was running.
(function () {
  'use strict';
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.varnoBridge;
  if (!channel) return;
  function call(message) {
    return channel.postMessage(message).then(function (reply) {
      if (reply && reply.ok) return reply.value;
      throw (reply ? reply.error : 'no reply from the desktop shell');
    });
  }
  function invoke(command, args) {
    return call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
  }
  const listeners = new Set();
  function deliver(event) {
    listeners.forEach(function (listener) {
      try { listener(event); } catch (error) { setTimeout(function () { throw error; }); }
    });
  }
  const bridge = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    dialog: Object.freeze({
      open: function (options) { return call({ kind: 'open', options: options || {} }); },
      save: function (options) { return call({ kind: 'save', options: options || {} }); },
    }),
    jobs: Object.freeze({
      // Adds a listener for progress events; returns the function that removes it.
      onProgress: function (listener) {
        if (typeof listener !== 'function') throw new TypeError('listener must be a function');
        listeners.add(listener);
        return function () { listeners.delete(listener); };
      },
      cancel: function (jobId) { return invoke('cancel_job', { jobId: String(jobId) }); },
    }),
  });
  Object.defineProperty(window, '__BRIDGE_NAME__', { value: bridge, writable: false, configurable: false });
  Object.defineProperty(window, '__BRIDGE_NAME___jobEvent', { value: deliver, writable: false, configurable: false });
})();
