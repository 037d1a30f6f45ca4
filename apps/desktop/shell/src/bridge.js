// The bridge object the desktop shell injects at document start. Every call
// goes to the shell as one script message with a reply; the reply is
// {ok: true, value} or {ok: false, error}, and the promise resolves or rejects
// with the plain value or error text.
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
  const bridge = Object.freeze({
    core: Object.freeze({
      invoke: function (command, args) {
        return call({ kind: 'invoke', command: String(command), args: args === undefined ? {} : args });
      },
    }),
    dialog: Object.freeze({
      open: function (options) { return call({ kind: 'open', options: options || {} }); },
      save: function (options) { return call({ kind: 'save', options: options || {} }); },
    }),
  });
  Object.defineProperty(window, '__BRIDGE_NAME__', { value: bridge, writable: false, configurable: false });
})();
