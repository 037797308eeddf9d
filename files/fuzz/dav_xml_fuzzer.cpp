// libFuzzer target for the XML bodies of PROPFIND, PROPPATCH and LOCK, which
// any device may send (the file-transfer server asks for no password).
// Deep nesting must be refused, never walked by recursion; a property value
// handed back must be well-formed XML again.
#include "files/dav_xml.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "dav_xml_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace files::dav;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)parse_propfind(body);
  (void)parse_lockinfo_owner(body);
  if (auto ops = parse_proppatch(body)) {
    for (const auto& op : *ops) {
      if (op.value_xml.empty()) continue;
      // The stored value, put inside a property of its own, reads back.
      const std::string again = "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><v xmlns=\"urn:v\">" +
                                op.value_xml + "</v></D:prop></D:set></D:propertyupdate>";
      auto reread = parse_proppatch(again);
      // Wrapping adds four levels: a value near the depth bound may not fit.
      if (!reread && reread.error().find("nested deeper") == std::string::npos) fail("a stored value is not XML");
    }
  }
  return 0;
}
