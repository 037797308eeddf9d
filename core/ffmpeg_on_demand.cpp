// The FFmpeg functions the program calls, each loading its library on its first
// call. Linked directly, libavcodec brings some eighty libraries (every codec
// it was built with) into every start, before the window shows, though only
// casting, the phone receiver and screen thumbnails use them. Linked into the
// program in place of the libraries; tests link the libraries themselves.
//
// The definitions are hidden: the libraries, once loaded, bind to each other,
// never to these. A library that cannot be loaded is logged once, and its
// functions then fail as FFmpeg's own do when out of resources (a null pointer,
// a negative error code), so the feature reports an error and the program goes on.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "common/log.hpp"

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#define QV_STR2(x) #x
#define QV_STR(x) QV_STR2(x)

namespace {

struct Library {
  const char* soname;
  std::once_flag once{};
  void* handle = nullptr;
  std::string error{};
};

constexpr int kCodec = 0, kUtil = 1, kScale = 2;

// Sonames of the major versions the headers describe.
Library g_libraries[] = {
    {"libavcodec.so." QV_STR(LIBAVCODEC_VERSION_MAJOR)},
    {"libavutil.so." QV_STR(LIBAVUTIL_VERSION_MAJOR)},
    {"libswscale.so." QV_STR(LIBSWSCALE_VERSION_MAJOR)},
};

// One attempt per library, by whichever thread calls first.
void* open_library(int which) {
  auto& lib = g_libraries[which];
  std::call_once(lib.once, [&lib] {
    lib.handle = ::dlopen(lib.soname, RTLD_NOW | RTLD_LOCAL);
    if (lib.handle) return;
    const char* e = ::dlerror();
    lib.error = e ? e : "unknown error";
    common::logging::error("quorvane_desktop", "FFmpeg: cannot load " + std::string(lib.soname) + ": " + lib.error);
  });
  return lib.handle;
}

template <typename F>
F* resolve(int which, const char* name) {
  void* handle = open_library(which);
  if (!handle) return nullptr;
  void* fn = ::dlsym(handle, name);
  if (!fn)
    common::logging::error("quorvane_desktop",
                           "FFmpeg: " + std::string(g_libraries[which].soname) + " has no " + name);
  return reinterpret_cast<F*>(fn);
}

}  // namespace

// A definition of `name` (declared by the headers, so a signature that differs
// from FFmpeg's does not compile) that calls the library's own, or returns
// `fallback` when it cannot be had.
#define QV_FORWARD(lib, ret, name, params, args, fallback)                      \
  extern "C" __attribute__((visibility("hidden"))) ret name params {          \
    static auto* const fn = resolve<decltype(::name)>(lib, #name);            \
    if (!fn) return fallback;                                                 \
    return fn args;                                                           \
  }
#define QV_FORWARD_VOID(lib, name, params, args)                               \
  extern "C" __attribute__((visibility("hidden"))) void name params {         \
    static auto* const fn = resolve<decltype(::name)>(lib, #name);            \
    if (fn) fn args;                                                          \
  }

#define QV_UNAVAILABLE AVERROR(ENOSYS)

QV_FORWARD(kCodec, int, av_new_packet, (AVPacket* p, int size), (p, size), QV_UNAVAILABLE)
QV_FORWARD(kCodec, AVPacket*, av_packet_alloc, (void), (), nullptr)
QV_FORWARD_VOID(kCodec, av_packet_free, (AVPacket** p), (p))
QV_FORWARD_VOID(kCodec, av_packet_unref, (AVPacket* p), (p))
QV_FORWARD_VOID(kCodec, av_parser_close, (AVCodecParserContext* s), (s))
QV_FORWARD(kCodec, AVCodecParserContext*, av_parser_init, (int codec_id), (codec_id), nullptr)
QV_FORWARD(kCodec, int, av_parser_parse2,
           (AVCodecParserContext* s, AVCodecContext* c, uint8_t** out, int* out_size, const uint8_t* buf,
            int buf_size, int64_t pts, int64_t dts, int64_t pos),
           (s, c, out, out_size, buf, buf_size, pts, dts, pos), QV_UNAVAILABLE)
QV_FORWARD(kCodec, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec), nullptr)
QV_FORWARD(kCodec, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id), nullptr)
QV_FORWARD(kCodec, const AVCodec*, avcodec_find_encoder, (enum AVCodecID id), (id), nullptr)
QV_FORWARD(kCodec, const AVCodec*, avcodec_find_encoder_by_name, (const char* name), (name), nullptr)
QV_FORWARD_VOID(kCodec, avcodec_flush_buffers, (AVCodecContext* c), (c))
QV_FORWARD_VOID(kCodec, avcodec_free_context, (AVCodecContext** c), (c))
QV_FORWARD(kCodec, int, avcodec_open2, (AVCodecContext* c, const AVCodec* codec, AVDictionary** options),
           (c, codec, options), QV_UNAVAILABLE)
QV_FORWARD(kCodec, int, avcodec_receive_frame, (AVCodecContext* c, AVFrame* f), (c, f), QV_UNAVAILABLE)
QV_FORWARD(kCodec, int, avcodec_receive_packet, (AVCodecContext* c, AVPacket* p), (c, p), QV_UNAVAILABLE)
QV_FORWARD(kCodec, int, avcodec_send_frame, (AVCodecContext* c, const AVFrame* f), (c, f), QV_UNAVAILABLE)
QV_FORWARD(kCodec, int, avcodec_send_packet, (AVCodecContext* c, const AVPacket* p), (c, p), QV_UNAVAILABLE)

QV_FORWARD(kUtil, int, av_channel_layout_copy, (AVChannelLayout* dst, const AVChannelLayout* src), (dst, src),
           QV_UNAVAILABLE)
QV_FORWARD_VOID(kUtil, av_channel_layout_default, (AVChannelLayout* layout, int channels), (layout, channels))
QV_FORWARD(kUtil, AVFrame*, av_frame_alloc, (void), (), nullptr)
QV_FORWARD_VOID(kUtil, av_frame_free, (AVFrame** f), (f))
QV_FORWARD(kUtil, int, av_frame_get_buffer, (AVFrame* f, int align), (f, align), QV_UNAVAILABLE)
QV_FORWARD(kUtil, int, av_frame_make_writable, (AVFrame* f), (f), QV_UNAVAILABLE)
QV_FORWARD_VOID(kUtil, av_frame_move_ref, (AVFrame* dst, AVFrame* src), (dst, src))
QV_FORWARD_VOID(kUtil, av_frame_unref, (AVFrame* f), (f))
QV_FORWARD(kUtil, int, av_log_get_level, (void), (), AV_LOG_QUIET)
QV_FORWARD_VOID(kUtil, av_log_set_level, (int level), (level))
QV_FORWARD(kUtil, void*, av_mallocz, (size_t size), (size), nullptr)
QV_FORWARD(kUtil, int, av_opt_set, (void* obj, const char* name, const char* val, int flags),
           (obj, name, val, flags), QV_UNAVAILABLE)
QV_FORWARD(kUtil, const AVPixFmtDescriptor*, av_pix_fmt_desc_get, (enum AVPixelFormat f), (f), nullptr)

// The one function whose failure is a text: it says why FFmpeg is missing.
extern "C" __attribute__((visibility("hidden"))) int av_strerror(int errnum, char* buf, size_t size) {
  static auto* const fn = resolve<decltype(::av_strerror)>(kUtil, "av_strerror");
  if (fn) return fn(errnum, buf, size);
  if (buf && size) std::snprintf(buf, size, "FFmpeg is unavailable: %s", g_libraries[kUtil].error.c_str());
  return 0;
}

QV_FORWARD_VOID(kScale, sws_freeContext, (struct SwsContext* c), (c))
QV_FORWARD(kScale, struct SwsContext*, sws_getCachedContext,
           (struct SwsContext* c, int src_w, int src_h, enum AVPixelFormat src_format, int dst_w, int dst_h,
            enum AVPixelFormat dst_format, int flags, SwsFilter* src_filter, SwsFilter* dst_filter,
            const double* param),
           (c, src_w, src_h, src_format, dst_w, dst_h, dst_format, flags, src_filter, dst_filter, param), nullptr)
QV_FORWARD(kScale, struct SwsContext*, sws_getContext,
           (int src_w, int src_h, enum AVPixelFormat src_format, int dst_w, int dst_h, enum AVPixelFormat dst_format,
            int flags, SwsFilter* src_filter, SwsFilter* dst_filter, const double* param),
           (src_w, src_h, src_format, dst_w, dst_h, dst_format, flags, src_filter, dst_filter, param), nullptr)
QV_FORWARD(kScale, int, sws_scale,
           (struct SwsContext* c, const uint8_t* const src[], const int src_stride[], int y, int h,
            uint8_t* const dst[], const int dst_stride[]),
           (c, src, src_stride, y, h, dst, dst_stride), QV_UNAVAILABLE)
