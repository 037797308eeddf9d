#pragma once
// How this build presents itself to the interface: as the WebKit web view of
// an Intel Mac, so the interface takes its desktop (macOS) paths throughout.
#include <string_view>

namespace shell::os_info {

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko)";
inline constexpr std::string_view kOsType = "macos";
inline constexpr std::string_view kFamily = "unix";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kVersion = "26.0";

}  // namespace shell::os_info
