#include "shell/plugins/single_instance.hpp"

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fs = std::filesystem;

namespace shell::plugins {
namespace {

constexpr std::string_view kTarget = "corvel::single_instance";
constexpr qint64 kMaxMessage = 1 << 20;

std::expected<void, std::string> ensure_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create " + dir.string() + ": " + std::strerror(errno));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("cannot inspect " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(dir.string() + " is not a folder of this user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected("cannot make " + dir.string() + " private: " + std::strerror(errno));
  return {};
}

bool peer_is_us(qintptr fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

}  // namespace

std::expected<fs::path, std::string> private_instance_dir(const std::string& identifier) {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::path(run).is_absolute()) {
    struct stat st{};
    if (::stat(run, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid()) {
      fs::path dir = fs::path(run) / identifier;
      if (auto ok = ensure_private(dir); !ok) return std::unexpected(ok.error());
      return dir;
    }
  }
  fs::path dir = fs::temp_directory_path() / (identifier + "-" + std::to_string(::getuid()));
  if (auto ok = ensure_private(dir); !ok) return std::unexpected(ok.error());
  return dir;
}

struct SingleInstancePlugin::Server {
  int lock_fd = -1;
  std::unique_ptr<QLocalServer> server;
  ~Server() {
    if (server) server->close();
    if (lock_fd >= 0) ::close(lock_fd);
  }
};

SingleInstancePlugin::SingleInstancePlugin(Handler handler) : handler_(std::move(handler)) {}
SingleInstancePlugin::~SingleInstancePlugin() = default;

std::expected<void, std::string> SingleInstancePlugin::setup(App& app) {
  auto dir = private_instance_dir(app.paths().identifier());
  if (!dir) return std::unexpected("single instance: " + dir.error());
  const auto socket_path = QString::fromStdString((*dir / "instance.sock").string());

  auto server = std::make_unique<Server>();
  server->lock_fd = ::open((*dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (server->lock_fd < 0) return std::unexpected(std::string("single instance: cannot open the lock: ") + std::strerror(errno));

  if (::flock(server->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // Another instance holds the lock: hand our launch over and leave.
    QStringList argv = QCoreApplication::arguments();
    nlohmann::json msg = {{"args", nlohmann::json::array()}, {"cwd", QDir::currentPath().toStdString()}};
    for (qsizetype i = 1; i < argv.size(); ++i) msg["args"].push_back(argv[i].toStdString());
    const QByteArray line = QByteArray::fromStdString(msg.dump() + "\n");
    std::string error = "no answer";
    // The first instance may still be starting its server: retry for a while.
    for (int attempt = 0; attempt < 50; ++attempt) {
      QLocalSocket socket;
      socket.connectToServer(socket_path);
      if (socket.waitForConnected(200)) {
        socket.write(line);
        socket.flush();
        socket.waitForBytesWritten(2000);
        // The answer may already be buffered (read while writing) before the peer hangs up.
        while (!socket.canReadLine() && socket.waitForReadyRead(5000)) {
        }
        if (socket.canReadLine() && socket.readLine().trimmed() == "ok") {
          std::fflush(nullptr);
          std::_Exit(0);
        }
        error = socket.errorString().toStdString();
        break;
      }
      error = socket.errorString().toStdString();
      QThread::msleep(100);
    }
    return std::unexpected("another instance is running but did not take the launch: " + error);
  }

  // We are the only instance: what a crashed run of ours left running (a
  // media server holding its ports, an ffmpeg still sending the screen) ends
  // now, before anything of ours binds; the children of this run are recorded
  // for the next start in turn.
  const auto children = *dir / "children";
  for (const auto& program : common::process::end_leftover_children(children))
    common::logging::warn(kTarget, "ended " + program + ", left running by a previous run");
  common::process::keep_child_records(children);

  QLocalServer::removeServer(socket_path);  // a socket left by a crashed instance
  server->server = std::make_unique<QLocalServer>();
  server->server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->server->listen(socket_path))
    return std::unexpected("single instance: cannot listen: " + server->server->errorString().toStdString());

  auto* srv = server->server.get();
  QObject::connect(srv, &QLocalServer::newConnection, srv, [this, srv, &app] {
    while (auto* socket = srv->nextPendingConnection()) {
      QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
      if (!peer_is_us(socket->socketDescriptor())) {
        common::logging::warn(kTarget, "refused a launch hand-over from another user");
        socket->abort();
        continue;
      }
      QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, socket, &app] {
        if (socket->bytesAvailable() > kMaxMessage) {
          socket->abort();
          return;
        }
        if (!socket->canReadLine()) return;
        auto msg = common::json::parse_strict(socket->readLine().trimmed().toStdString());
        std::vector<std::string> args;
        std::string cwd;
        if (msg && msg->is_object() && msg->contains("args") && (*msg)["args"].is_array()) {
          for (const auto& a : (*msg)["args"])
            if (a.is_string()) args.push_back(a.get<std::string>());
          if (msg->contains("cwd") && (*msg)["cwd"].is_string()) cwd = (*msg)["cwd"].get<std::string>();
        } else {
          common::logging::warn(kTarget, "ignored a malformed launch hand-over");
          socket->abort();
          return;
        }
        socket->write("ok\n");
        socket->flush();
        socket->disconnectFromServer();
        if (handler_) handler_(app, std::move(args), std::move(cwd));
      });
    }
  });
  server_ = std::move(server);
  return {};
}

}  // namespace shell::plugins
