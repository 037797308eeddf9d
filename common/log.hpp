#pragma once
// The one logging entry point of the back end. Start-up installs the real sink
// (file, stdout, web-view console); until then lines go to stderr.
#include <functional>
#include <string_view>

namespace common::logging {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Replaces the sink for the whole process; an empty sink restores stderr.
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message);

// Sinks that write behind the caller register how to wait for them; flush()
// returns once every record written before it is stored (crash hooks, exit).
void set_flush(std::function<void()> flush);
void flush();

inline void trace(std::string_view target, std::string_view m) { write(Level::Trace, target, m); }
inline void debug(std::string_view target, std::string_view m) { write(Level::Debug, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::Info, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::Warn, target, m); }
inline void error(std::string_view target, std::string_view m) { write(Level::Error, target, m); }

}  // namespace common::logging
