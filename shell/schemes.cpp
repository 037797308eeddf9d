#include "shell/schemes.hpp"

#include "shell/app.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/interface_protocol.hpp"

#include "common/log.hpp"

#include <QBuffer>
#include <QFile>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace shell {
namespace {

QByteArray latin1(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

bool from_interface(const QUrl& origin) {
  return origin.scheme() == QLatin1String(latin1(kInterfaceScheme)) &&
         origin.host() == QLatin1String(latin1(kInterfaceHost));
}

}  // namespace

void register_schemes() {
  QWebEngineUrlScheme ui(latin1(kInterfaceScheme));
  ui.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  // Secure: the pages get a secure context (WebRTC, media devices, crypto).
  ui.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled |
              QWebEngineUrlScheme::LocalAccessAllowed);
  QWebEngineUrlScheme::registerScheme(ui);

  QWebEngineUrlScheme asset("asset");
  asset.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  asset.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(asset);
}

InterfaceSchemeHandler::InterfaceSchemeHandler(AssetProvider assets, std::string base_csp, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), assets_(std::move(assets)), base_csp_(std::move(base_csp)) {}

void InterfaceSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(latin1(kInterfaceHost))) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto served = protocol::serve_interface(url.path(QUrl::FullyDecoded).toStdString(), assets_, base_csp_,
                                          protocol::secure_random_u64);
  if (!served) {
    common::logging::error("corvel::protocol", served.error());
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromStdString(served->body));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->mime), body);
}

AssetSchemeHandler::AssetSchemeHandler(PathScope scope, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), scope_(std::move(scope)) {}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Local files are for the interface's own pages only.
  if (!from_interface(job->initiator())) {
    common::logging::error("corvel::asset",
                           "asset request refused for origin " + job->initiator().toString().toStdString());
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (url.host() != QLatin1String("localhost")) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto outcome = asset_protocol::resolve(url.path(QUrl::FullyEncoded).toStdString(), scope_);
  switch (outcome.status) {
    case asset_protocol::Status::Forbidden: job->fail(QWebEngineUrlRequestJob::RequestDenied); return;
    case asset_protocol::Status::NotFound: job->fail(QWebEngineUrlRequestJob::UrlNotFound); return;
    case asset_protocol::Status::Failed: job->fail(QWebEngineUrlRequestJob::RequestFailed); return;
    case asset_protocol::Status::Ok: break;
  }
  // A seekable device lets the engine answer range requests itself.
  auto* file = new QFile(QString::fromStdString(outcome.path.string()), job);
  if (!file->open(QIODevice::ReadOnly)) {
    common::logging::error("corvel::asset", outcome.path.string() + ": " + file->errorString().toStdString());
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  job->reply(QByteArray::fromStdString(protocol::mime_for(outcome.path.filename().string())), file);
}

}  // namespace shell
