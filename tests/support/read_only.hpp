#pragma once
// A folder made read-only as a real fault would make it: by its mode for an
// ordinary user; for root, whom modes do not stop, by a read-only bind mount
// of the folder onto itself. The mount needs a mount namespace of our own
// (scripts/lab gives every test run one); without it, nothing is changed and
// skip_reason() says why.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_support {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      struct stat st{};
      if (::stat(folder_.c_str(), &st) == 0 && ::chmod(folder_.c_str(), 0555) == 0) {
        mode_ = st.st_mode & 07777;
        how_ = How::Mode;
      } else {
        skip_ = "cannot change the mode of " + folder_.string();
      }
      return;
    }
    if (!own_mount_namespace()) {
      skip_ = "root outside a mount namespace of its own (run under scripts/lab)";
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      skip_ = "bind mount of " + folder_.string() + " failed";
      return;
    }
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      ::umount2(folder_.c_str(), MNT_DETACH);
      skip_ = "read-only remount of " + folder_.string() + " failed";
      return;
    }
    how_ = How::Mount;
  }
  ~ReadOnlyFolder() { restore(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  // Empty when the folder is read-only now.
  const std::string& skip_reason() const { return skip_; }

  void restore() {
    if (how_ == How::Mode) ::chmod(folder_.c_str(), mode_);
    if (how_ == How::Mount) ::umount2(folder_.c_str(), MNT_DETACH);
    how_ = How::None;
  }

 private:
  static bool own_mount_namespace() {
    // scripts/lab starts every run in a mount namespace of its own (with
    // slave propagation: nothing mounted here reaches the machine).
    if (const char* lab = std::getenv("NETLAB_PEER_NS"); lab && *lab) return true;
    // scripts/lab alone gives one too, and says so.
    if (const char* own = std::getenv("NETLAB_OWN_MOUNT_NS"); own && std::string_view(own) == "1") return true;
    // Elsewhere: ours differs from that of process 1, when that one is readable.
    std::error_code a, b;
    const auto ours = std::filesystem::read_symlink("/proc/self/ns/mnt", a);
    const auto first = std::filesystem::read_symlink("/proc/1/ns/mnt", b);
    return !a && !b && ours != first;
  }

  enum class How { None, Mode, Mount };
  std::filesystem::path folder_;
  How how_ = How::None;
  mode_t mode_ = 0;
  std::string skip_;
};

}  // namespace test_support
