#pragma once
// The panic record of a fatal signal, written from the signal handler. A
// handler may interrupt any code, the allocator or a thread holding the log
// sink's lock included, so the writing is async-signal-safe: no allocation,
// no lock, no stdio; everything it needs is fixed ahead by prepare(), and the
// files are written with write(2) through the log folder's descriptor opened
// there.
#include <filesystem>
#include <string>

namespace diagnostics::fatal {

// Opens the log folder and fixes the session, the log file's name, the main
// thread's name, the local time offset and the map of loaded modules (for the
// backtrace). Called again, it replaces them.
void prepare(const std::filesystem::path& log_dir, const std::string& session_id, const std::string& log_file_name,
             const std::string& main_thread_name);

// Async-signal-safe. Writes "panic_latest.json" and "runtime_state.json" (each
// aside and renamed into place) and appends the "[Runtime Panic]" line to the
// log file. Does nothing before prepare().
void record(const char* message);

}  // namespace diagnostics::fatal
