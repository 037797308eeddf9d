#pragma once
// The application's name, version and identifier: the constants the back end
// names itself by (records, the advertised service), apart from the
// configuration that needs the shell.
#include <string_view>

namespace web {

inline constexpr std::string_view kProductName = "青禾投屏";
inline constexpr std::string_view kVersion = "1.4.523";
inline constexpr std::string_view kIdentifier = "tv.brellin.tessaly.cast.pc";

}  // namespace web
