;
/*
 * init_script (src/lib): runs in the top document of every page a Tarvel window loads,
 * before the page's own scripts, after the two-line header that sets window.TarvelApp
 * and window.__TARVEL_SITE_HOST__.
 *  - Cache half: on the authoring tool's page, window.fetch answers the tool's engine,
 *    objects, thumbnails and library feed from the application's disk cache, revalidates
 *    with the site's ETags, keeps what the site sends, and fetches ahead what the library
 *    feed names.
 *  - Update half: asks the application for a newer version at load and every three hours
 *    and shows a bar with Update and Later.
 */
(function () {
  'use strict';

  var host = location.hostname;
  var defaultHost = "@SITE_HOST@";
  var injected = window.__TARVEL_SITE_HOST__;
  if (!(host === defaultHost || host.endsWith('.' + defaultHost) || host === injected)) return;

  // The bridge is looked up at every call: a page may run before the framework's object exists.
  function invoke(command, args, options) {
    var bridge = window.__TARVEL__;
    var op = bridge && bridge.invoke;
    if (!bridge || typeof op !== 'function') return Promise.reject(new Error('no app bridge'));
    return op.call(bridge, command, args, options);
  }

  function within(promise, ms) {
    return new Promise(function (resolve, reject) {
      var timer = setTimeout(function () { reject(new Error('the app did not answer')); }, ms);
      promise.then(
        function (v) { clearTimeout(timer); resolve(v); },
        function (e) { clearTimeout(timer); reject(e); });
    });
  }

  /* ---- cache half ---- */

  var realFetch = window.fetch;
  var LIB = '/platform/mosswright/api/mw/library';
  var OBJ = '/platform/mosswright/api/objects/';
  var PREFIXES = ['/lib/godot/', '/lib/mw/', '/platform/mosswright/'];
  var ahead = false;

  function isCachedPath(path) {
    for (var i = 0; i < PREFIXES.length; i++) if (path.indexOf(PREFIXES[i]) === 0) return true;
    return false;
  }

  function fromCache(key) {
    return within(invoke('mw_cache_get', { url: key }), 4000).then(function (reply) {
      if (!reply) return null;
      var bytes = new Uint8Array(reply);
      if (bytes.length < 4) return null;
      var n = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
      if (bytes.length < 4 + n) return null;
      var meta = JSON.parse(new TextDecoder('utf-8').decode(bytes.subarray(4, 4 + n)));
      if (!meta || typeof meta !== 'object') return null;
      return { meta: meta, body: bytes.slice(4 + n) };
    }).catch(function () { return null; });
  }

  function answer(copy, how) {
    var headers = new Headers();
    headers.set('X-Tarvel-Cache', how);
    if (copy.meta.type) headers.set('Content-Type', copy.meta.type);
    if (copy.meta.etag) headers.set('ETag', copy.meta.etag);
    return new Response(copy.body, { status: 200, headers: headers });
  }

  function keep(key, response, immutable) {
    var meta = encodeURIComponent(JSON.stringify({
      url: key,
      type: response.headers.get('Content-Type') || '',
      etag: response.headers.get('ETag') || '',
      immutable: immutable
    }));
    // Clone now, before the page reads the original.
    response.clone().arrayBuffer().then(function (buf) {
      return invoke('mw_cache_put', new Uint8Array(buf), { headers: { 'x-tq-meta': meta } });
    }).catch(function () {});
  }

  function readLibrary(response, whole) {
    response.clone().json().then(function (data) { noteLibrary(data, whole); }).catch(function () {});
  }

  function hook(input, init) {
    var probe;
    try {
      // A request object is cloned first: building the probe would otherwise take over its
      // body, and the page's own request must reach the site whole.
      probe = new Request(input instanceof Request ? input.clone() : input, init);
    } catch (e) {
      return realFetch.apply(window, arguments);
    }
    var url = new URL(probe.url);
    if (probe.method !== 'GET' || url.origin !== location.origin || !isCachedPath(url.pathname)) {
      return realFetch.apply(window, arguments);
    }
    var key = url.pathname + url.search;
    var isLib = url.pathname === LIB;
    if (isLib && url.searchParams.has('since')) {
      return realFetch.call(window, probe).then(function (response) {
        if (response.status >= 200 && response.status <= 299) readLibrary(response, false);
        return response;
      });
    }
    return fromCache(key).then(function (copy) {
      if (copy && (copy.meta.immutable === true || copy.meta.feed === true)) return answer(copy, 'hit');
      var request = probe;
      if (copy && copy.meta.etag) {
        var headers = new Headers(probe.headers);
        headers.set('If-None-Match', copy.meta.etag);
        request = new Request(probe, { headers: headers });
      }
      return realFetch.call(window, request).then(function (response) {
        if (copy && response.status === 304) return answer(copy, 'revalidated');
        if (copy && response.status >= 500) return answer(copy, 'offline');
        if (response.status === 200) {
          var immutable = (response.headers.get('Cache-Control') || '').indexOf('immutable') !== -1;
          if (immutable || response.headers.get('ETag') || isLib) keep(key, response, immutable);
          if (isLib) readLibrary(response, true);
        }
        return response;
      }, function (failure) {
        if (copy) return answer(copy, 'offline');
        throw failure;
      });
    });
  }

  function noteLibrary(data, whole) {
    var items = data && data.items;
    var notes = [];
    if (items !== undefined && items !== null) {
      if (!Array.isArray(items)) return;
      for (var i = 0; i < items.length; i++) {
        var it = items[i];
        if (it.type !== 'object' || it.deleted === true || !it.id) continue;
        var version = it.version || 0;
        if (it.hash) notes.push([OBJ + it.id + '/file', it.hash, 'application/octet-stream']);
        if (it.thumb) notes.push([OBJ + it.id + '/thumb?v=' + version, it.thumb, 'image/png']);
      }
    }
    if (!notes.length) return;
    invoke('mw_cache_note', { notes: notes }).then(function () {
      if (whole) fetchAhead(notes);
    }, function () {});
  }

  function fetchAhead(notes) {
    if (ahead) return;
    ahead = true;
    invoke('mw_cache_missing', { hashes: notes.map(function (n) { return n[1]; }) }).then(function (reply) {
      var missing = new Set(Array.isArray(reply) ? reply : []);
      var list = notes.filter(function (n) { return missing.has(n[1]); }).map(function (n) { return n[0]; });
      function step() {
        var key = list.shift();
        if (key === undefined) return;
        if (document.hidden && list.length > 200) return;
        window.fetch(key).then(function (r) { return r.arrayBuffer(); }).catch(function () {}).then(function () {
          setTimeout(step, 150);
        });
      }
      setTimeout(step, 4000);
      setTimeout(step, 4050);
      setTimeout(step, 4100);
    }, function () {});
  }

  if (location.pathname.indexOf('/platform/mosswright') === 0 && window.top === window) {
    window.fetch = hook;
  }

  /* ---- update half ---- */

  var LATER_KEY = 'tarvel-update-later';
  var BAR_STYLE = 'position:fixed;left:50%;bottom:16px;transform:translateX(-50%);z-index:2147483000;display:flex;align-items:center;gap:12px;' +
    'flex-wrap:wrap;max-width:calc(100% - 32px);box-sizing:border-box;padding:10px 12px 10px 16px;border-radius:12px;background:#1f2937;color:#f9fafb;' +
    'font:14px/1.4 system-ui,sans-serif;box-shadow:0 8px 24px rgba(0,0,0,.35)';
  var UPDATE_STYLE = 'border:0;border-radius:8px;padding:7px 14px;background:#22c55e;color:#06210f;font:600 14px system-ui,sans-serif;cursor:pointer';
  var LATER_STYLE = 'border:0;border-radius:8px;padding:7px 10px;background:transparent;color:#d1d5db;font:14px system-ui,sans-serif;cursor:pointer';
  var bar = null;
  var busy = false;

  function later() {
    try {
      return sessionStorage.getItem(LATER_KEY);
    } catch (e) {
      return null;
    }
  }

  function showBar(offer) {
    if (bar || later() === offer.version) return;
    var el = document.createElement('div');
    el.setAttribute('role', 'status');
    el.style.cssText = BAR_STYLE;
    var message = document.createElement('span');
    message.textContent = 'A new version of Tarvel is ready (' + offer.version + ').';
    var update = document.createElement('button');
    update.textContent = 'Update';
    update.style.cssText = UPDATE_STYLE;
    var postpone = document.createElement('button');
    postpone.textContent = 'Later';
    postpone.style.cssText = LATER_STYLE;
    el.appendChild(message);
    el.appendChild(update);
    el.appendChild(postpone);

    postpone.addEventListener('click', function () {
      try {
        sessionStorage.setItem(LATER_KEY, offer.version);
      } catch (e) {}
      el.remove();
      if (bar === el) bar = null;
    });
    update.addEventListener('click', function () {
      if (busy) return;
      busy = true;
      update.disabled = true;
      postpone.disabled = true;
      var size = offer.bytes ? ' (' + Math.round(offer.bytes / 1048576) + ' MB)' : '';
      message.textContent = 'Downloading the update' + size + '...';
      invoke('app_update_install').then(function (reply) {
        message.textContent = (reply && reply.message) || 'Installing - Tarvel will start again.';
      }, function (failure) {
        busy = false;
        update.disabled = false;
        postpone.disabled = false;
        message.textContent = 'The update did not install: ' + ((failure && failure.message) || String(failure));
      });
    });

    bar = el;
    (document.body || document.documentElement).appendChild(el);
  }

  function check() {
    invoke('app_update_check').then(function (offer) {
      if (offer && offer.available === true) showBar(offer);
    }, function () {});
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', check);
  else check();
  setInterval(check, 10800000);
})();
