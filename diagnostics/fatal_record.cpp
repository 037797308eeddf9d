#include "diagnostics/fatal_record.hpp"

#include "diagnostics/app_facts.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <iterator>

#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace diagnostics::fatal {
namespace {

// A loaded object's address range, for "libfoo.so+0x1234" frames that
// addr2line can resolve later (naming functions needs the loader's lock and
// the allocator, neither of which a handler may touch).
struct Module {
  std::uintptr_t base = 0;      // the load bias: offsets count from here
  std::uintptr_t lo = 0, hi = 0;  // the mapped segments
  char name[64] = {};
};

struct Prepared {
  int dir_fd = -1;
  pid_t pid = 0;
  long utc_offset = 0;  // seconds east of UTC when prepared
  char session[128] = {};
  char log_name[200] = {};
  char main_name[16] = {};
  Module modules[96];
  int module_count = 0;
};

// Two copies: prepare() fills the one not in use and then publishes it, so a
// handler never sees half an update.
Prepared g_slots[2];
std::atomic<const Prepared*> g_ready{nullptr};

// Bounded text building into a static buffer; what does not fit is cut.
class Out {
 public:
  Out(char* buf, std::size_t cap) : buf_(buf), cap_(cap) {}
  void put(char c) {
    if (len_ < cap_) buf_[len_++] = c;
  }
  void put(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(s[i]);
  }
  void put(const char* s) { put(s, std::strlen(s)); }
  void number(std::uint64_t v, int width = 0) {
    char d[24];
    int n = 0;
    do {
      d[n++] = char('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (int i = n; i < width; ++i) put('0');
    while (n > 0) put(d[--n]);
  }
  void hex(std::uintptr_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char d[20];
    int n = 0;
    do {
      d[n++] = kDigits[v & 15];
      v >>= 4;
    } while (v != 0);
    put("0x");
    while (n > 0) put(d[--n]);
  }
  // A JSON string's contents: quotes, backslashes and control bytes escaped,
  // invalid UTF-8 replaced by U+FFFD (the readers reject invalid text).
  void json_text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n;) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\') {
        put('\\');
        put(char(c));
      } else if (c == '\n') {
        put("\\n");
      } else if (c == '\t') {
        put("\\t");
      } else if (c < 0x20 || c == 0x7f) {
        put("\\u00");
        put("0123456789abcdef"[c >> 4]);
        put("0123456789abcdef"[c & 15]);
      } else if (c >= 0x80) {
        const std::size_t len = utf8_length(s + i, n - i);
        if (len == 0) {
          put("\xEF\xBF\xBD");
          ++i;
          continue;
        }
        put(s + i, len);
        i += len;
        continue;
      } else {
        put(char(c));
      }
      ++i;
    }
  }
  std::size_t size() const { return len_; }
  const char* data() const { return buf_; }

 private:
  // Length of the valid sequence starting at s, or 0.
  static std::size_t utf8_length(const char* s, std::size_t avail) {
    const auto c = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3;
    else if (c >= 0xF0 && c <= 0xF4) len = 4;
    if (len == 0 || len > avail) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return 0;
    const auto c1 = static_cast<unsigned char>(s[1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F))
      return 0;  // overlong, surrogate or beyond U+10FFFF
    return len;
  }

  char* buf_;
  std::size_t cap_;
  std::size_t len_ = 0;
};

void copy_text(char* to, std::size_t cap, const std::string& from) {
  const std::size_t n = from.size() < cap - 1 ? from.size() : cap - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

struct Civil {
  long year;
  unsigned month, day, hour, minute, second;
};

// Local civil time from seconds since the epoch plus the prepared offset
// (localtime_r takes the time-zone lock, so it is out of reach here).
Civil civil(std::time_t utc, long offset) {
  const long long t = static_cast<long long>(utc) + offset;
  long long days = t / 86400;
  long long rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Days to year, month, day in the proleptic Gregorian calendar.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<long>(yoe + era * 400 + (c.month <= 2 ? 1 : 0));
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest % 3600 / 60);
  c.second = static_cast<unsigned>(rest % 60);
  return c;
}

// RFC 3339 with the numeric offset, the fraction in 3, 6 or 9 digits and left
// out when zero, as the other records write it.
void rfc3339(Out& o, const timespec& now, long offset) {
  const Civil c = civil(now.tv_sec, offset);
  o.number(static_cast<std::uint64_t>(c.year), 4);
  o.put('-');
  o.number(c.month, 2);
  o.put('-');
  o.number(c.day, 2);
  o.put('T');
  o.number(c.hour, 2);
  o.put(':');
  o.number(c.minute, 2);
  o.put(':');
  o.number(c.second, 2);
  const long ns = now.tv_nsec;
  if (ns != 0) {
    o.put('.');
    if (ns % 1'000'000 == 0) o.number(static_cast<std::uint64_t>(ns / 1'000'000), 3);
    else if (ns % 1000 == 0) o.number(static_cast<std::uint64_t>(ns / 1000), 6);
    else o.number(static_cast<std::uint64_t>(ns), 9);
  }
  const long a = offset < 0 ? -offset : offset;
  o.put(offset < 0 ? '-' : '+');
  o.number(static_cast<std::uint64_t>(a / 3600), 2);
  o.put(':');
  o.number(static_cast<std::uint64_t>(a % 3600 / 60), 2);
}

// The log sink's header: "[YYYY-MM-DD][HH:MM:SS][ERROR][quorvane_desktop] ".
void log_header(Out& o, const timespec& now, long offset) {
  const Civil c = civil(now.tv_sec, offset);
  o.put('[');
  o.number(static_cast<std::uint64_t>(c.year), 4);
  o.put('-');
  o.number(c.month, 2);
  o.put('-');
  o.number(c.day, 2);
  o.put("][");
  o.number(c.hour, 2);
  o.put(':');
  o.number(c.minute, 2);
  o.put(':');
  o.number(c.second, 2);
  o.put("][ERROR][");
  o.put(kTarget.data(), kTarget.size());
  o.put("] ");
}

int collect_module(dl_phdr_info* info, std::size_t, void* data) {
  auto& p = *static_cast<Prepared*>(data);
  if (p.module_count >= int(std::size(p.modules))) return 1;
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t a = info->dlpi_addr + ph.p_vaddr;
    if (a < lo) lo = a;
    if (a + ph.p_memsz > hi) hi = a + ph.p_memsz;
  }
  if (hi <= lo) return 0;
  Module& m = p.modules[p.module_count++];
  m.base = info->dlpi_addr;
  m.lo = lo;
  m.hi = hi;
  std::string name = info->dlpi_name ? info->dlpi_name : "";
  if (name.empty()) {
    char exe[512];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    name = n > 0 ? std::string(exe, std::size_t(n)) : "main";
  }
  const auto slash = name.rfind('/');
  copy_text(m.name, sizeof m.name, slash == std::string::npos ? name : name.substr(slash + 1));
  return 0;
}

const Module* module_of(const Prepared& p, std::uintptr_t a) {
  for (int i = 0; i < p.module_count; ++i)
    if (a >= p.modules[i].lo && a < p.modules[i].hi) return &p.modules[i];
  return nullptr;
}

// "   0: libfoo.so+0x1a2b [0x7f...]" per frame.
void backtrace_text(Out& o, const Prepared& p) {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  for (int i = 0; i < n; ++i) {
    char num[8];
    Out idx(num, sizeof num);
    idx.number(static_cast<std::uint64_t>(i));
    for (std::size_t pad = idx.size(); pad < 4; ++pad) o.put(' ');
    o.put(idx.data(), idx.size());
    o.put(": ");
    const auto a = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (const Module* m = module_of(p, a)) {
      o.put(m->name);
      o.put('+');
      o.hex(a - m->base);
      o.put(" [");
      o.hex(a);
      o.put("]\n");
    } else {
      o.put('[');
      o.hex(a);
      o.put("]\n");
    }
  }
}

bool write_all(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Written aside, then renamed over the record: a reader sees the old record
// or the whole new one.
void replace_file(const Prepared& p, const char* name, const Out& body) {
  char tmp[128];
  Out t(tmp, sizeof tmp - 1);
  t.put('.');
  t.put(name);
  t.put(".tmp-");
  t.number(static_cast<std::uint64_t>(p.pid));
  t.put("-fatal");
  tmp[t.size()] = '\0';
  const int fd = ::openat(p.dir_fd, tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const bool ok = write_all(fd, body.data(), body.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::renameat(p.dir_fd, tmp, p.dir_fd, name) != 0) ::unlinkat(p.dir_fd, tmp, 0);
}

// The panic record's fields in key order, each line indented by `indent`.
void panic_fields(Out& o, const char* indent, const char* backtrace, std::size_t backtrace_len, const char* captured,
                  std::size_t captured_len, const char* message, const Prepared& p, const char* thread) {
  auto field = [&](const char* key, const char* value, std::size_t len, bool last) {
    o.put(indent);
    o.put('"');
    o.put(key);
    o.put("\": \"");
    o.json_text(value, len);
    o.put(last ? "\"\n" : "\",\n");
  };
  field("backtrace", backtrace, backtrace_len, false);
  field("captured_at", captured, captured_len, false);
  field("location", "unknown", 7, false);
  field("message", message, std::strlen(message), false);
  field("session_id", p.session, std::strlen(p.session), false);
  field("thread", thread, std::strlen(thread), true);
}

// Run once, from the handler; the buffers are static so the stack stays small.
char g_backtrace[16 * 1024];
char g_panic[24 * 1024];
char g_state[26 * 1024];
char g_line[1024];

}  // namespace

void prepare(const std::filesystem::path& log_dir, const std::string& session_id, const std::string& log_file_name,
             const std::string& main_thread_name) {
  const Prepared* current = g_ready.load();
  Prepared& p = current == &g_slots[0] ? g_slots[1] : g_slots[0];
  if (p.dir_fd >= 0) ::close(p.dir_fd);
  p = Prepared{};
  p.dir_fd = ::open(log_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  p.pid = ::getpid();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  p.utc_offset = local.tm_gmtoff;
  copy_text(p.session, sizeof p.session, session_id);
  copy_text(p.log_name, sizeof p.log_name, log_file_name);
  copy_text(p.main_name, sizeof p.main_name, main_thread_name);
  dl_iterate_phdr(collect_module, &p);
  // The first backtrace() loads the unwinder (allocating); do it now.
  void* warm[4];
  (void)::backtrace(warm, 4);
  // The previous slot stays as it is: a handler running now may still read it.
  g_ready.store(&p);
}

void record(const char* message) {
  const Prepared* ready = g_ready.load();
  if (!ready || ready->dir_fd < 0) return;
  const Prepared& p = *ready;

  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char stamp[64];
  Out captured(stamp, sizeof stamp);
  rfc3339(captured, now, p.utc_offset);

  char thread[17] = {};
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == p.pid) {
    std::strcpy(thread, "main");
  } else {
    ::prctl(PR_GET_NAME, thread, 0, 0, 0);
    // A thread nobody named carries the name of the thread that started it.
    if (thread[0] == '\0' || std::strcmp(thread, p.main_name) == 0) std::strcpy(thread, "unnamed");
  }

  Out trace(g_backtrace, sizeof g_backtrace);
  backtrace_text(trace, p);

  Out panic(g_panic, sizeof g_panic);
  panic.put("{\n");
  panic_fields(panic, "  ", trace.data(), trace.size(), captured.data(), captured.size(), message, p, thread);
  panic.put('}');
  replace_file(p, "panic_latest.json", panic);

  Out state(g_state, sizeof g_state);
  state.put("{\n  \"extra\": {\n");
  panic_fields(state, "    ", trace.data(), trace.size(), captured.data(), captured.size(), message, p, thread);
  state.put("  },\n  \"note\": \"panic_hook_captured\",\n  \"pid\": ");
  state.number(static_cast<std::uint64_t>(p.pid));
  state.put(",\n  \"session_id\": \"");
  state.json_text(p.session, std::strlen(p.session));
  state.put("\",\n  \"status\": \"panic\",\n  \"updated_at\": \"");
  state.put(captured.data(), captured.size());
  state.put("\"\n}");
  replace_file(p, "runtime_state.json", state);

  // The log line, appended to the sink's file directly: the sink itself may
  // be what was interrupted.
  Out line(g_line, sizeof g_line - 1);
  log_header(line, now, p.utc_offset);
  line.put("[Runtime Panic][session:");
  line.put(p.session);
  line.put("] message=");
  line.put(message);
  line.put(" location=unknown thread=");
  line.put(thread);
  line.put('\n');
  const int fd = ::openat(p.dir_fd, p.log_name, O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd >= 0) {
    (void)write_all(fd, line.data(), line.size());
    ::close(fd);
  }
}

}  // namespace diagnostics::fatal
