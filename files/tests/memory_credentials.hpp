#pragma once
// The share password's store in memory, so tests never touch the desktop's
// secret service; `fail` makes every write fail with that text.
#include "files/media_server.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace files::testing {

struct MemoryCredentials : CredentialStore {
  std::mutex m;
  std::optional<std::string> item;
  std::optional<std::string> fail;
  std::expected<std::optional<std::string>, std::string> get() override {
    std::lock_guard l(m);
    return item;
  }
  std::expected<void, std::string> set(const std::string& pw) override {
    std::lock_guard l(m);
    if (fail) return std::unexpected(*fail);
    item = pw;
    return {};
  }
  std::expected<void, std::string> remove() override {
    std::lock_guard l(m);
    if (fail) return std::unexpected(*fail);
    item.reset();
    return {};
  }
};

}  // namespace files::testing
