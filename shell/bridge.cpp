#include "shell/bridge.hpp"

#include "shell/app.hpp"

#include <QFile>
#include <QWebEnginePage>

#include <nlohmann/json.hpp>

namespace shell {
namespace {

QString json_string(const QString& s) {
  return QString::fromStdString(nlohmann::json(s.toStdString()).dump());
}

}  // namespace

Bridge::Bridge(QWebEnginePage* page, Dispatch dispatch, QObject* parent)
    : QObject(parent), page_(page), dispatch_(std::move(dispatch)) {}

void Bridge::invoke(int id, const QString& command, const QString& args_json) {
  // The channel object is reachable by whatever document the view shows;
  // only the interface's own pages may reach the back end.
  const QUrl url = page_->url();
  if (url.scheme() != QLatin1String(kInterfaceScheme.data(), kInterfaceScheme.size()) ||
      url.host() != QLatin1String(kInterfaceHost.data(), kInterfaceHost.size())) {
    const auto text = QStringLiteral("Command %1 not allowed: the page %2 is not part of the application")
                          .arg(command, url.toDisplayString());
    Q_EMIT reply(id, false, json_string(text));
    return;
  }
  dispatch_(*this, id, command, args_json);
}

QString bootstrap_script(const QString& window_label, const std::string& settings_json) {
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  QString channel_js;
  if (channel.open(QIODevice::ReadOnly)) channel_js = QString::fromUtf8(channel.readAll());

  const QString label_json = json_string(window_label);

  static const char* kInternals = R"JS(
(function () {
  if (location.protocol !== 'corvel:' || window.__CORVEL_INTERNALS__) return;
  var pending = new Map();
  var callbacks = new Map();
  var queue = [];
  var bridge = null;
  // Numbered from a random start per document: the view's channel and the
  // shell's event subscriptions outlive a reload, and what the previous
  // document left there must not reach a call or callback of this one.
  var nextCall = 1 + Math.floor(Math.random() * 0x3fffffff);
  var nextCallback = 1 + Math.floor(Math.random() * 0x3fffffffff);
  function send(id, cmd, args) {
    var text;
    try { text = JSON.stringify(args === undefined ? {} : args); }
    catch (e) { var p = pending.get(id); pending.delete(id); p.reject(String(e)); return; }
    bridge.invoke(id, cmd, text);
  }
  var webChannel = new QWebChannel(qt.webChannelTransport, function (channel) {
    bridge = channel.objects.corvelBridge;
    bridge.reply.connect(function (id, ok, payload) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      var value = payload === '' ? null : JSON.parse(payload);
      if (ok) p.resolve(value); else p.reject(value);
    });
    bridge.callback.connect(function (handler, payload) {
      var cb = callbacks.get(Number(handler));
      if (!cb) return;
      if (cb.once) callbacks.delete(Number(handler));
      cb.fn(JSON.parse(payload));
    });
    queue.splice(0).forEach(function (c) { send(c[0], c[1], c[2]); });
  });
  // The view's transport outlives a document: answers to calls of the page
  // that was just reloaded can arrive here. They are not ours; drop them.
  var handleResponse = webChannel.handleResponse;
  webChannel.handleResponse = function (message) {
    if (message && Object.prototype.hasOwnProperty.call(webChannel.execCallbacks, message.id))
      handleResponse.call(webChannel, message);
  };
  Object.defineProperty(window, '__CORVEL_INTERNALS__', {
    value: Object.freeze({
      invoke: function (cmd, args) {
        return new Promise(function (resolve, reject) {
          var id = nextCall++;
          pending.set(id, { resolve: resolve, reject: reject });
          if (bridge) send(id, cmd, args); else queue.push([id, cmd, args]);
        });
      },
      transformCallback: function (fn, once) {
        var id = nextCallback++;
        callbacks.set(id, { fn: fn, once: !!once });
        return id;
      },
      unregisterCallback: function (id) { callbacks.delete(id); },
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: __LABEL__ }),
        deployment: Object.freeze(__SETTINGS__),
        // The page sees macOS facts (agent, OS plug-in); this says what the
        // system under it is and offers, for the texts that depend on it.
        system: Object.freeze({ name: 'Linux', computer: '电脑', screenMirroring: false })
      })
    }),
    writable: false, configurable: false
  });
})();
)JS";
  QString internals = QString::fromUtf8(kInternals);
  internals.replace(QStringLiteral("__LABEL__"), label_json);
  // Re-serialised, so only a JSON object ever reaches the script text.
  auto settings = nlohmann::json::parse(settings_json, nullptr, false);
  if (!settings.is_object()) settings = nlohmann::json::object();
  internals.replace(QStringLiteral("__SETTINGS__"),
                    QString::fromStdString(settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
  return channel_js + QStringLiteral("\n") + internals;
}

}  // namespace shell
