// The functions the program calls of libraries that only some features use
// (HTTP and WebDAV through libcurl, PulseAudio, the secret service, ZIP
// archives), each loading its library on its first call instead of at every
// start: together with what they pull in, they are some thirty libraries more
// to map and relocate before the window shows. Linked into the program in
// place of the libraries; tests link the libraries themselves.
//
// Each name is a hidden jump through a slot that at first points to a resolver:
// it keeps the caller's argument registers (so variadic functions such as
// curl_easy_setopt pass through untouched), loads the library, looks the
// function up, stores it in the slot and jumps to it; later calls take the
// slot's jump alone. A library that is missing here was missing at start
// before: the program says which and stops, as the loader did then.
#include "common/log.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

struct Library {
  const char* soname;
  std::once_flag once{};
  void* handle = nullptr;
};

Library g_libraries[] = {
    {"libcurl.so.4"}, {"libpulse.so.0"}, {"libsecret-1.so.0"},
    {"libgio-2.0.so.0"}, {"libgobject-2.0.so.0"}, {"libzip.so.4"},
};

[[noreturn]] void give_up(const std::string& what) {
  const std::string line = "cannot continue: " + what;
  common::logging::error("quorvane_desktop", line);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::abort();
}

}  // namespace

// One function's slot, its name and its library (the layout the jumps below use).
struct QvOnDemandSymbol {
  void* slot;
  const char* name;
  long library;
};

extern "C" __attribute__((visibility("hidden"), used)) void* qv_on_demand_resolve(QvOnDemandSymbol* s) {
  auto& lib = g_libraries[s->library];
  std::call_once(lib.once, [&lib] { lib.handle = ::dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL); });
  if (!lib.handle) give_up(std::string("cannot load ") + lib.soname);
  void* fn = ::dlsym(lib.handle, s->name);
  if (!fn) give_up(std::string(lib.soname) + " has no " + s->name);
  __atomic_store_n(&s->slot, fn, __ATOMIC_RELEASE);
  return fn;
}

// The resolver's entry: every argument register saved (rax carries the vector
// register count of a variadic call), r11 = the symbol. The stack is 16-byte
// aligned at the call after the seven pushes and 128 bytes of vector registers.
asm(R"(
  .text
  .p2align 4
  .type qv_on_demand_enter, @function
qv_on_demand_enter:
  push %rdi
  push %rsi
  push %rdx
  push %rcx
  push %r8
  push %r9
  push %rax
  sub $128, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  mov %r11, %rdi
  call qv_on_demand_resolve
  mov %rax, %r11
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  add $128, %rsp
  pop %rax
  pop %r9
  pop %r8
  pop %rcx
  pop %rdx
  pop %rsi
  pop %rdi
  jmp *%r11
  .size qv_on_demand_enter, .-qv_on_demand_enter
)");

#define QV_ON_DEMAND(library, name)                        \
  asm(".pushsection .rodata\n"                             \
      "qv_name_" #name ": .asciz \"" #name "\"\n"          \
      ".popsection\n"                                      \
      ".pushsection .data\n"                               \
      ".p2align 3\n"                                       \
      "qv_symbol_" #name ":\n"                             \
      "  .quad qv_enter_" #name "\n"                       \
      "  .quad qv_name_" #name "\n"                        \
      "  .quad " #library "\n"                             \
      ".popsection\n"                                      \
      ".text\n"                                            \
      ".p2align 4\n"                                       \
      ".globl " #name "\n"                                 \
      ".hidden " #name "\n"                                \
      ".type " #name ", @function\n"                       \
      #name ":\n"                                          \
      "  jmp *qv_symbol_" #name "(%rip)\n"                 \
      "qv_enter_" #name ":\n"                              \
      "  lea qv_symbol_" #name "(%rip), %r11\n"            \
      "  jmp qv_on_demand_enter\n"                         \
      ".size " #name ", .-" #name "\n");

// libcurl
QV_ON_DEMAND(0, curl_easy_cleanup)
QV_ON_DEMAND(0, curl_easy_getinfo)
QV_ON_DEMAND(0, curl_easy_init)
QV_ON_DEMAND(0, curl_easy_perform)
QV_ON_DEMAND(0, curl_easy_setopt)
QV_ON_DEMAND(0, curl_easy_strerror)
QV_ON_DEMAND(0, curl_free)
QV_ON_DEMAND(0, curl_global_init)
QV_ON_DEMAND(0, curl_mime_addpart)
QV_ON_DEMAND(0, curl_mime_data)
QV_ON_DEMAND(0, curl_mime_filename)
QV_ON_DEMAND(0, curl_mime_free)
QV_ON_DEMAND(0, curl_mime_init)
QV_ON_DEMAND(0, curl_mime_name)
QV_ON_DEMAND(0, curl_mime_type)
QV_ON_DEMAND(0, curl_slist_append)
QV_ON_DEMAND(0, curl_slist_free_all)
QV_ON_DEMAND(0, curl_url)
QV_ON_DEMAND(0, curl_url_cleanup)
QV_ON_DEMAND(0, curl_url_get)
QV_ON_DEMAND(0, curl_url_set)
QV_ON_DEMAND(0, curl_url_strerror)
// PulseAudio
QV_ON_DEMAND(1, pa_context_connect)
QV_ON_DEMAND(1, pa_context_disconnect)
QV_ON_DEMAND(1, pa_context_errno)
QV_ON_DEMAND(1, pa_context_get_server_info)
QV_ON_DEMAND(1, pa_context_get_sink_info_by_name)
QV_ON_DEMAND(1, pa_context_get_sink_input_info)
QV_ON_DEMAND(1, pa_context_get_sink_input_info_list)
QV_ON_DEMAND(1, pa_context_get_state)
QV_ON_DEMAND(1, pa_context_new)
QV_ON_DEMAND(1, pa_context_set_state_callback)
QV_ON_DEMAND(1, pa_context_set_subscribe_callback)
QV_ON_DEMAND(1, pa_context_subscribe)
QV_ON_DEMAND(1, pa_context_unref)
QV_ON_DEMAND(1, pa_operation_get_state)
QV_ON_DEMAND(1, pa_operation_unref)
QV_ON_DEMAND(1, pa_proplist_gets)
QV_ON_DEMAND(1, pa_sample_spec_valid)
QV_ON_DEMAND(1, pa_stream_begin_write)
QV_ON_DEMAND(1, pa_stream_connect_playback)
QV_ON_DEMAND(1, pa_stream_connect_record)
QV_ON_DEMAND(1, pa_stream_disconnect)
QV_ON_DEMAND(1, pa_stream_drop)
QV_ON_DEMAND(1, pa_stream_get_latency)
QV_ON_DEMAND(1, pa_stream_get_state)
QV_ON_DEMAND(1, pa_stream_new)
QV_ON_DEMAND(1, pa_stream_peek)
QV_ON_DEMAND(1, pa_stream_readable_size)
QV_ON_DEMAND(1, pa_stream_set_monitor_stream)
QV_ON_DEMAND(1, pa_stream_set_read_callback)
QV_ON_DEMAND(1, pa_stream_set_state_callback)
QV_ON_DEMAND(1, pa_stream_set_write_callback)
QV_ON_DEMAND(1, pa_stream_unref)
QV_ON_DEMAND(1, pa_stream_write)
QV_ON_DEMAND(1, pa_strerror)
QV_ON_DEMAND(1, pa_threaded_mainloop_free)
QV_ON_DEMAND(1, pa_threaded_mainloop_get_api)
QV_ON_DEMAND(1, pa_threaded_mainloop_lock)
QV_ON_DEMAND(1, pa_threaded_mainloop_new)
QV_ON_DEMAND(1, pa_threaded_mainloop_signal)
QV_ON_DEMAND(1, pa_threaded_mainloop_start)
QV_ON_DEMAND(1, pa_threaded_mainloop_stop)
QV_ON_DEMAND(1, pa_threaded_mainloop_unlock)
QV_ON_DEMAND(1, pa_threaded_mainloop_wait)
QV_ON_DEMAND(1, pa_usec_to_bytes)
// the secret service, and the GLib object parts only it brings
QV_ON_DEMAND(2, secret_password_clear_sync)
QV_ON_DEMAND(2, secret_password_free)
QV_ON_DEMAND(2, secret_password_lookup_sync)
QV_ON_DEMAND(2, secret_password_store_sync)
QV_ON_DEMAND(3, g_cancellable_cancel)
QV_ON_DEMAND(3, g_cancellable_new)
QV_ON_DEMAND(4, g_object_unref)
// libzip
QV_ON_DEMAND(5, zip_close)
QV_ON_DEMAND(5, zip_discard)
QV_ON_DEMAND(5, zip_error_fini)
QV_ON_DEMAND(5, zip_error_init_with_code)
QV_ON_DEMAND(5, zip_error_strerror)
QV_ON_DEMAND(5, zip_file_add)
QV_ON_DEMAND(5, zip_file_set_dostime)
QV_ON_DEMAND(5, zip_file_set_external_attributes)
QV_ON_DEMAND(5, zip_get_error)
QV_ON_DEMAND(5, zip_open)
QV_ON_DEMAND(5, zip_register_cancel_callback_with_state)
QV_ON_DEMAND(5, zip_set_file_compression)
QV_ON_DEMAND(5, zip_source_buffer)
QV_ON_DEMAND(5, zip_source_free)
