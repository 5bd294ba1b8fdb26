// window.tavrel: the page's side of the shell bridge. Installed by the shell
// before the page's own scripts run, right after qwebchannel.js. The surface
// is described in shell/ui/src/tavrel.d.ts.
(function () {
  'use strict';
  if (window.tavrel) return;
  // Only the shell's own pages get the bridge (the shell checks every call too).
  if (location.protocol !== 'tavrel:' || location.hostname !== 'localhost' || location.port !== '') return;

  let host = null;
  const waiting = [];
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1;
  let nextListener = 1;
  let closeHandlers = 0;

  function deliver(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (e) {
        console.error(e);
      }
    }
  }

  function call(name, args) {
    return new Promise(function (resolve, reject) {
      const id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      const send = function () {
        host.call(id, name, JSON.stringify([args && typeof args === 'object' ? args : {}]));
      };
      if (host) send();
      else waiting.push(send);
    });
  }

  function on(event, handler) {
    if (!listeners.has(event)) listeners.set(event, new Map());
    const id = nextListener++;
    listeners.get(event).set(id, handler);
    return function () {
      const set = listeners.get(event);
      if (set) set.delete(id);
    };
  }

  function channelName(kind) {
    return 'tavrel://' + kind + '/' + Date.now().toString(36) + Math.random().toString(36).slice(2);
  }

  new QWebChannel(qt.webChannelTransport, function (channel) {
    host = channel.objects.tavrelHost;
    host.settled.connect(function (id, ok, valueJson) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      const value = JSON.parse(valueJson)[0];
      if (ok) p.resolve(value === undefined ? null : value);
      else p.reject(value);
    });
    host.eventRaised.connect(function (event, payloadJson) {
      deliver(event, JSON.parse(payloadJson)[0]);
    });
    waiting.splice(0).forEach(function (send) {
      send();
    });
  });

  // The shell's log lines also appear in this console.
  on('tavrel://log', function (e) {
    const level = e.payload && e.payload.level;
    const line = e.payload && e.payload.line;
    if (level === 'ERROR') console.error(line);
    else if (level === 'WARN') console.warn(line);
    else if (level === 'DEBUG' || level === 'TRACE') console.debug(line);
    else console.info(line);
  });

  function plugin(name, op, args) {
    return call('plugin:' + name + '|' + op, args);
  }

  function makeSocket(id, channel) {
    const buffered = [];
    const handlers = new Set();
    const stop = on(channel, function (e) {
      if (handlers.size === 0) buffered.push(e.payload);
      else handlers.forEach(function (h) { h(e.payload); });
    });
    return {
      id: id,
      send: function (text) {
        return plugin('websocket', 'send', { id: id, text: String(text) });
      },
      disconnect: function (code, reason) {
        return plugin('websocket', 'disconnect', { id: id, code: code === undefined ? 1000 : code, reason: reason || '' }).finally(stop);
      },
      addListener: function (cb) {
        handlers.add(cb);
        buffered.splice(0).forEach(function (m) { cb(m); });
        return function () { handlers.delete(cb); };
      },
    };
  }

  function makeStore(path) {
    const op = function (name, extra) {
      return plugin('store', name, Object.assign({ path: path }, extra || {}));
    };
    return {
      path: path,
      get: function (key) { return op('get', { key: key }); },
      set: function (key, value) { return op('set', { key: key, value: value === undefined ? null : value }); },
      has: function (key) { return op('has', { key: key }); },
      delete: function (key) { return op('delete', { key: key }); },
      keys: function () { return op('keys'); },
      clear: function () { return op('clear'); },
      save: function () { return op('save'); },
      reload: function () { return op('reload'); },
    };
  }

  function logAt(level) {
    return function (message) {
      return plugin('log', 'log', { level: level, message: String(message) });
    };
  }

  window.tavrel = Object.freeze({
    invoke: call,
    listen: function (event, handler) {
      return Promise.resolve(on(String(event), handler));
    },
    emit: function (event, payload) {
      return new Promise(function (resolve) {
        const send = function () {
          host.raise(String(event), JSON.stringify([payload === undefined ? null : payload]));
          resolve();
        };
        if (host) send();
        else waiting.push(send);
      });
    },
    app: { getVersion: function () { return plugin('app', 'version'); } },
    os: { arch: function () { return plugin('os', 'arch'); } },
    path: {
      appDataDir: function () { return plugin('path', 'appDataDir'); },
      appLogDir: function () { return plugin('path', 'appLogDir'); },
      dataDir: function () { return plugin('path', 'dataDir'); },
    },
    window: {
      minimize: function () { return plugin('window', 'minimize'); },
      hide: function () { return plugin('window', 'hide'); },
      show: function () { return plugin('window', 'show'); },
      close: function () { return plugin('window', 'close'); },
      onCloseRequested: function (handler) {
        const stop = on('tavrel://close-requested', function () { handler(); });
        closeHandlers++;
        return plugin('window', 'guardClose', { on: true }).then(function () {
          let done = false;
          return function () {
            if (done) return;
            done = true;
            stop();
            if (--closeHandlers === 0) plugin('window', 'guardClose', { on: false });
          };
        });
      },
      startDragging: function () { return plugin('window', 'startDragging'); },
      innerSize: function () { return plugin('window', 'innerSize'); },
      setSize: function (width, height) { return plugin('window', 'setSize', { width: Number(width), height: Number(height) }); },
      onResized: function (handler) {
        return Promise.resolve(on('tavrel://resized', function (e) { handler(e.payload); }));
      },
    },
    websocket: {
      connect: function (url, options) {
        const channel = channelName('websocket');
        const args = { url: String(url), channel: channel };
        if (options && options.servedBy !== undefined) args.servedBy = options.servedBy;
        return plugin('websocket', 'connect', args).then(function (id) {
          return makeSocket(id, channel);
        });
      },
    },
    channel: {
      seal: function (text) { return plugin('channel', 'seal', { text: String(text) }); },
      open: function (frame) { return plugin('channel', 'open', { frame: String(frame) }); },
    },
    deployment: {
      runtimeDownloadUrl: function () { return plugin('deployment', 'runtimeDownloadUrl'); },
    },
    secrets: {
      get: function (key) { return plugin('secrets', 'get', { key: String(key) }); },
      set: function (key, value) { return plugin('secrets', 'set', { key: String(key), value: String(value) }); },
      delete: function (key) { return plugin('secrets', 'delete', { key: String(key) }); },
    },
    store: {
      load: function (path) {
        return plugin('store', 'load', { path: String(path) }).then(function () {
          return makeStore(String(path));
        });
      },
    },
    log: { trace: logAt('trace'), debug: logAt('debug'), info: logAt('info'), warn: logAt('warn'), error: logAt('error') },
    download: function (url, path, progress) {
      const channel = channelName('download');
      const stop = on(channel, function (e) {
        if (progress) progress(e.payload.received, e.payload.total);
      });
      return plugin('download', 'download', { url: String(url), path: String(path), channel: channel }).finally(stop);
    },
    shell: {
      execute: function (sidecar, args, options) {
        return plugin('shell', 'execute', { sidecar: String(sidecar), args: args || [], encoding: (options && options.encoding) || '' });
      },
      spawn: function (sidecar, args) {
        return plugin('shell', 'spawn', { sidecar: String(sidecar), args: args || [] });
      },
    },
    opener: { open: function (url) { return plugin('opener', 'open', { url: String(url) }); } },
    fs: {
      readTextFile: function (path) { return plugin('fs', 'readTextFile', { path: String(path) }); },
      writeTextFile: function (path, contents) { return plugin('fs', 'writeTextFile', { path: String(path), contents: String(contents) }); },
      exists: function (path) { return plugin('fs', 'exists', { path: String(path) }); },
      mkdir: function (path, options) { return plugin('fs', 'mkdir', { path: String(path), recursive: !!(options && options.recursive) }); },
      remove: function (path) { return plugin('fs', 'remove', { path: String(path) }); },
      readDir: function (path) { return plugin('fs', 'readDir', { path: String(path) }); },
    },
    dialog: {
      save: function (options) {
        const o = options || {};
        return plugin('dialog', 'save', { title: o.title || '', defaultPath: o.defaultPath || '', filters: o.filters || [] });
      },
    },
  });
})();
