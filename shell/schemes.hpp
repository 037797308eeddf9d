#pragma once
// Web-engine handlers for the interface scheme and the asset scheme.
#include "shell/config.hpp"
#include "shell/path_scope.hpp"

#include <QWebEngineUrlSchemeHandler>

namespace shell {

// Must run before the QApplication exists.
void register_schemes();

class InterfaceSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  InterfaceSchemeHandler(AssetProvider assets, std::string base_csp, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  AssetProvider assets_;
  std::string base_csp_;
};

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler {
 public:
  AssetSchemeHandler(PathScope scope, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  PathScope scope_;
};

}  // namespace shell
