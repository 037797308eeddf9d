#pragma once
// Where a "panic" goes: an exception that escaped a task or a thread and was
// caught at that boundary. The diagnostics subsystem installs the recorder
// (the panic record and its log line) once the application runs; until then
// the boundary only logs.
#include <atomic>
#include <exception>
#include <string>
#include <string_view>

namespace common::panic {

using Recorder = void (*)(std::string_view message);

inline std::atomic<Recorder>& recorder_slot() {
  static std::atomic<Recorder> slot{nullptr};
  return slot;
}

inline void set_recorder(Recorder r) { recorder_slot().store(r); }

// True when a recorder took it.
inline bool report(std::string_view message) {
  if (auto r = recorder_slot().load()) {
    r(message);
    return true;
  }
  return false;
}

// The completion of a spawned task that nobody awaits (in place of
// asio::detached, which drops the exception without a trace):
//   co_spawn(executor, task(), common::panic::record_escaped);
struct RecordEscaped {
  template <class... Results>
  void operator()(std::exception_ptr e, Results&&...) const {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      report(std::string("task failed: ") + x.what());
    } catch (...) {
      report("task failed with an unknown exception");
    }
  }
};
inline constexpr RecordEscaped record_escaped{};

}  // namespace common::panic
