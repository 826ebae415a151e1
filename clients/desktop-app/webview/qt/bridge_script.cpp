/*
 * Builds the script injected into the page's main frame before any page script runs, which gives
 * the page its one bridge object to the host. The script is one function body that runs at once:
 * the web channel client, then two values written as JSON literals, then the glue. The glue stops
 * unless the page's origin is one of the trusted ones. Otherwise it keeps calls in a queue until
 * the channel connects, tracks each call by id until the host's replied signal settles it, and
 * routes event signals to the callbacks registered through listen. A raw body travels as one
 * string, as ordered parts for long strings or async iterators, or as a Blob download the host
 * names through rawFileReady.
 */
#include "clients/desktop-app/webview/qt/qt_webview.hpp"

#include <nlohmann/json.hpp>

namespace velmara::webview {
namespace {

// Runs at document creation in the main frame, before any page script. Calls made before the
// channel connects wait in a queue.
constexpr std::string_view glue = R"JS(
  if (!TRUSTED_ORIGINS.includes(window.location.origin)) return;
  var host = null;
  var queue = [];
  var pending = new Map();
  var listeners = new Map();
  var nextCall = 1;
  // A raw body longer than this goes to the host in parts of this many characters.
  var RAW_PART = 1048576;

  function send(method, name, argument, onResolved) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject, onResolved: onResolved });
      var go = function () {
        if (method === "invokeRaw" && argument.length > RAW_PART) {
          host.rawBegin(id, argument.length);
          for (var at = 0; at < argument.length; at += RAW_PART) host.rawPart(id, argument.slice(at, at + RAW_PART));
          argument = "";
        }
        host[method](id, name, argument);
      };
      if (host) go(); else queue.push(go);
    });
  }

  // A raw body given as {length, parts}: the total length of its Base64 text and the text in
  // parts as the page makes them. Each part goes to the host as soon as it is ready, so the host
  // takes in the body while the page is still encoding the rest.
  function sendParts(name, body) {
    return new Promise(function (resolve, reject) {
      var length = Number(body.length);
      var parts = body.parts && typeof body.parts[Symbol.asyncIterator] === "function" ? body.parts[Symbol.asyncIterator]() : null;
      if (!parts || !(length >= 0)) { reject("invalid raw body for " + name); return; }
      var id = nextCall++;
      pending.set(id, { resolve: resolve, reject: reject });
      var fail = function (error) {
        pending.delete(id);
        host.rawDrop(id);
        reject(error instanceof Error ? error.message : String(error));
      };
      var next = function () {
        var step;
        try { step = parts.next(); } catch (error) { fail(error); return; }
        Promise.resolve(step).then(function (part) {
          if (part.done) { host.invokeRaw(id, name, ""); return; }
          host.rawPart(id, String(part.value));
          next();
        }, fail);
      };
      var go = function () {
        host.rawBegin(id, length);
        next();
      };
      if (host) go(); else queue.push(go);
    });
  }

  // A raw body given as a Blob: the host announces a transfer and names it; the page downloads
  // the Blob under that name and the browser engine carries the bytes to the host on its own
  // threads, without any text over the channel. The object URL lives until the call settles.
  var transfers = new Map();
  function sendFile(name, blob) {
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      var url = null;
      var release = function () {
        transfers.delete(id);
        if (url !== null) URL.revokeObjectURL(url);
        url = null;
      };
      pending.set(id, {
        resolve: function (text) { release(); resolve(text); },
        reject: function (error) { release(); reject(error); },
      });
      transfers.set(id, function (token) {
        url = URL.createObjectURL(blob);
        var link = document.createElement("a");
        link.href = url;
        link.download = token;
        link.click();
      });
      var go = function () { host.rawFileBegin(id, name, blob.size); };
      if (host) go(); else queue.push(go);
    });
  }

  function connect() {
    if (typeof qt === "undefined" || !qt.webChannelTransport) { setTimeout(connect, 0); return; }
    var webChannel = new QWebChannel(qt.webChannelTransport, function (channel) {
      // The transport outlives a reload, so the host can still answer a call the document before
      // made: this document's call ids start at a random point, far from that document's.
      channel.execId = 1 + Math.floor(Math.random() * 0x40000000);
      host = channel.objects.velmaraHost;
      host.replied.connect(function (id, ok, text) {
        var call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (!ok) { call.reject(text); return; }
        if (call.onResolved) call.onResolved(text);
        call.resolve(text);
      });
      host.rawFileReady.connect(function (id, token) {
        var start = transfers.get(id);
        transfers.delete(id);
        if (start) start(String(token));
      });
      host.eventRaised.connect(function (event, payloadJson) {
        var byId = listeners.get(event);
        if (!byId) return;
        Array.from(byId.values()).forEach(function (callback) {
          try { callback(payloadJson); } catch (error) { console.error(error); }
        });
      });
      host.hello();
      var waiting = queue;
      queue = [];
      waiting.forEach(function (go) { go(); });
    });
    // An answer to a call this document never made (the document before a reload made it) is
    // dropped: the channel would otherwise throw in the page.
    var handleResponse = webChannel.handleResponse;
    webChannel.handleResponse = function (message) {
      if (message && Object.prototype.hasOwnProperty.call(webChannel.execCallbacks, message.id)) handleResponse(message);
    };
  }

  var api = {
    invoke: function (name, argsJson) { return send("invoke", String(name), String(argsJson)); },
    invokeRaw: function (name, body) {
      if (body instanceof Blob) return sendFile(String(name), body);
      if (body !== null && typeof body === "object") return sendParts(String(name), body);
      return send("invokeRaw", String(name), String(body));
    },
    listen: function (event, callback) {
      event = String(event);
      // The callback is in place before any later message runs, so no event is lost.
      return send("invoke", "event:listen", JSON.stringify({ event: event }), function (text) {
        var id = JSON.parse(text);
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event).set(id, callback);
      }).then(function (text) { return JSON.parse(text); });
    },
    unlisten: function (event, listenerId) {
      event = String(event);
      var byId = listeners.get(event);
      if (byId) { byId.delete(listenerId); if (byId.size === 0) listeners.delete(event); }
      return send("invoke", "event:unlisten", JSON.stringify({ event: event, id: listenerId })).then(function () {});
    },
  };
  Object.defineProperty(window, GLOBAL_NAME, { value: Object.freeze(api), writable: false, configurable: false, enumerable: false });
  connect();
)JS";

}  // namespace

// Returns the whole source for a single QWebEngineScript: the caller passes the channel client
// text, the property name the bridge object takes on window, and the origins allowed to use it.
// Only string building happens here, so the result depends only on these three arguments and the
// fixed glue.
std::string bridge_script(std::string_view webchannel_js, std::string_view global_name,
                          const std::vector<std::string>& trusted_origins) {
    // Wrapping everything in a function lets the glue's opening origin check return early. At the
    // top level of a script, return is a syntax error, and the page would get no bridge at all.
    // The wrapper also keeps every helper variable out of the page's global scope.
    std::string script = "(function () {\n";
    // The client comes first so that QWebChannel is defined before connect() calls it. The newline
    // that follows ends any last line of the client that has no line break.
    script += webchannel_js;
    // The JSON dump of a string vector is a valid JavaScript array literal with each origin quoted
    // and escaped; two origins give an array of two strings. The glue compares
    // window.location.origin against this array with includes, so each entry must be an exact
    // origin text.
    script += "\nvar TRUSTED_ORIGINS = " + nlohmann::json(trusted_origins).dump() + ";\n";
    // The view is converted to std::string first so that nlohmann::json makes a JSON string, which
    // is quoted and escaped, rather than failing to convert a string_view. The glue passes this
    // name to Object.defineProperty, so the bridge object cannot be overwritten or deleted later.
    script += "var GLOBAL_NAME = " + nlohmann::json(std::string(global_name)).dump() + ";\n";
    // The glue reads TRUSTED_ORIGINS, GLOBAL_NAME and QWebChannel, so it has to come after all
    // three definitions.
    script += glue;
    // The trailing call runs the function at once, at document creation, so the bridge exists
    // before the page's own scripts can reach window.
    script += "})();\n";
    return script;
}

}  // namespace velmara::webview
