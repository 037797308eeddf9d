#pragma once
// The object a page talks to over the web channel. Only pages of the
// interface scheme may call it.
#include <QObject>
#include <QString>

#include <functional>

class QWebEnginePage;

namespace shell {

class Bridge : public QObject {
  Q_OBJECT
 public:
  using Dispatch = std::function<void(Bridge& self, int id, const QString& command, const QString& args_json)>;
  Bridge(QWebEnginePage* page, Dispatch dispatch, QObject* parent = nullptr);

  // Main thread only.
  void send_reply(int id, bool ok, const QString& payload_json) { Q_EMIT reply(id, ok, payload_json); }
  void send_callback(qint64 handler, const QString& payload_json) { Q_EMIT callback(handler, payload_json); }

  Q_INVOKABLE void invoke(int id, const QString& command, const QString& args_json);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& payload);
  void callback(qint64 handler, const QString& payload);

 private:
  QWebEnginePage* page_;
  Dispatch dispatch_;
};

// The script installed in every interface page before its own scripts run:
// the web channel's client and window.__CORVEL_INTERNALS__ for this window.
// settings_json: the page settings of the context, a JSON object.
QString bootstrap_script(const QString& window_label, const std::string& settings_json);

}  // namespace shell
