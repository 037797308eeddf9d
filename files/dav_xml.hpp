#pragma once
// The XML request bodies of PROPFIND and PROPPATCH, read with expat in
// namespace mode. Document types and entity declarations are refused, so a
// body cannot pull in outside files or expand without bound.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace files::dav {

struct QName {
  std::string ns;
  std::string name;
  bool operator==(const QName&) const = default;
};

struct PropfindRequest {
  enum class Kind { AllProp, PropName, Prop } kind = Kind::AllProp;
  std::vector<QName> props;  // Kind::Prop
};

struct PropPatchOp {
  bool set = true;
  QName name;
  // The property element's content as self-contained XML: every element and
  // attribute declares the namespace it uses, so it can be pasted anywhere.
  std::string value_xml;
};

// An empty body means allprop. The error text says what is wrong.
std::expected<PropfindRequest, std::string> parse_propfind(std::string_view body);
std::expected<std::vector<PropPatchOp>, std::string> parse_proppatch(std::string_view body);
// LOCK bodies only need to be well-formed; the owner element is echoed back.
std::expected<std::string, std::string> parse_lockinfo_owner(std::string_view body);

std::string xml_escape(std::string_view text);

}  // namespace files::dav
