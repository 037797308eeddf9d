#include "files/dav_xml.hpp"

#include <expat.h>
#include <fmt/format.h>

namespace files::dav {
namespace {

constexpr char kSep = '\n';
constexpr std::string_view kDav = "DAV:";
// WebDAV bodies nest a handful of levels; a deeper one is refused before it
// is built, and nothing below walks the tree by recursion either.
constexpr int kMaxDepth = 64;

struct Node;
struct Item {
  std::string text;
  std::unique_ptr<Node> node;
};
struct Node {
  QName qname;
  std::vector<std::pair<QName, std::string>> attrs;
  std::vector<Item> content;
  Node* parent = nullptr;

  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Children are taken apart one by one, never by a destructor per level.
  ~Node() {
    std::vector<std::unique_ptr<Node>> pending;
    take_children(pending);
    while (!pending.empty()) {
      auto n = std::move(pending.back());
      pending.pop_back();
      n->take_children(pending);
    }
  }
  void take_children(std::vector<std::unique_ptr<Node>>& into) {
    for (auto& it : content)
      if (it.node) into.push_back(std::move(it.node));
  }

  std::vector<const Node*> elements() const {
    std::vector<const Node*> out;
    for (const auto& it : content)
      if (it.node) out.push_back(it.node.get());
    return out;
  }
  bool is(std::string_view ns, std::string_view name) const {
    return qname.ns == ns && qname.name == name;
  }
};

QName split_qname(const char* raw) {
  std::string_view s(raw);
  const auto pos = s.find(kSep);
  if (pos == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, pos)), std::string(s.substr(pos + 1))};
}

struct Builder {
  XML_Parser parser = nullptr;
  std::unique_ptr<Node> root;
  Node* current = nullptr;
  int depth = 0;
  std::string refused;

  void refuse(std::string why) {
    if (refused.empty()) refused = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

void on_start(void* data, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(data);
  if (!b->refused.empty()) return;
  if (++b->depth > kMaxDepth) {
    b->refuse(fmt::format("elements nested deeper than {} levels", kMaxDepth));
    return;
  }
  auto node = std::make_unique<Node>();
  node->qname = split_qname(name);
  for (int i = 0; atts[i]; i += 2) node->attrs.emplace_back(split_qname(atts[i]), atts[i + 1]);
  Node* raw = node.get();
  if (!b->current) {
    b->root = std::move(node);
  } else {
    raw->parent = b->current;
    b->current->content.push_back(Item{{}, std::move(node)});
  }
  b->current = raw;
}

void on_end(void* data, const XML_Char*) {
  auto* b = static_cast<Builder*>(data);
  if (!b->refused.empty()) return;
  --b->depth;
  if (b->current) b->current = b->current->parent;
}

void on_text(void* data, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(data);
  if (!b->current || !b->refused.empty()) return;
  auto& content = b->current->content;
  if (content.empty() || content.back().node) content.push_back(Item{});
  content.back().text.append(s, static_cast<std::size_t>(len));
}

void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Builder*>(data)->refuse("document type declarations are not accepted");
}

std::expected<std::unique_ptr<Node>, std::string> parse_tree(std::string_view body) {
  Builder b;
  b.parser = XML_ParserCreateNS(nullptr, kSep);
  if (!b.parser) return std::unexpected("out of memory");
  XML_SetUserData(b.parser, &b);
  XML_SetElementHandler(b.parser, on_start, on_end);
  XML_SetCharacterDataHandler(b.parser, on_text);
  XML_SetStartDoctypeDeclHandler(b.parser, on_doctype);
  const auto status = XML_Parse(b.parser, body.data(), static_cast<int>(body.size()), XML_TRUE);
  std::string error;
  if (status != XML_STATUS_OK) {
    error = b.refused.empty()
                ? fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(b.parser)),
                              XML_GetCurrentLineNumber(b.parser))
                : b.refused;
  }
  XML_ParserFree(b.parser);
  if (!error.empty()) return std::unexpected(error);
  if (!b.root) return std::unexpected("no root element");
  return std::move(b.root);
}

void open_tag(const Node& n, std::string& out) {
  out += '<';
  if (n.qname.ns.empty()) {
    out += n.qname.name;
  } else {
    out += "q:" + n.qname.name;
    out += fmt::format(" xmlns:q=\"{}\"", xml_escape(n.qname.ns));
  }
  int k = 0;
  for (const auto& [an, av] : n.attrs) {
    if (an.ns.empty()) {
      out += fmt::format(" {}=\"{}\"", an.name, xml_escape(av));
    } else {
      out += fmt::format(" xmlns:a{0}=\"{1}\" a{0}:{2}=\"{3}\"", k, xml_escape(an.ns), an.name,
                         xml_escape(av));
      ++k;
    }
  }
  out += '>';
}

void close_tag(const Node& n, std::string& out) {
  out += "</";
  if (!n.qname.ns.empty()) out += "q:";
  out += n.qname.name;
  out += '>';
}

// The content of `top` (not its own tags), walked with an explicit stack.
void serialize_content(const Node& top, std::string& out) {
  struct Frame {
    const Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack{{&top, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.node->content.size()) {
      if (stack.size() > 1) close_tag(*f.node, out);
      stack.pop_back();
      continue;
    }
    const Item& it = f.node->content[f.next++];
    if (it.node) {
      open_tag(*it.node, out);
      stack.push_back({it.node.get(), 0});
    } else {
      out += xml_escape(it.text);
    }
  }
}

}  // namespace

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::expected<PropfindRequest, std::string> parse_propfind(std::string_view body) {
  PropfindRequest req;
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return req;
  auto tree = parse_tree(body);
  if (!tree) return std::unexpected(tree.error());
  const Node& root = **tree;
  if (!root.is(kDav, "propfind")) return std::unexpected("root element is not DAV:propfind");
  for (const Node* child : root.elements()) {
    if (child->is(kDav, "allprop")) {
      req.kind = PropfindRequest::Kind::AllProp;
      return req;
    }
    if (child->is(kDav, "propname")) {
      req.kind = PropfindRequest::Kind::PropName;
      return req;
    }
    if (child->is(kDav, "prop")) {
      req.kind = PropfindRequest::Kind::Prop;
      for (const Node* p : child->elements()) req.props.push_back(p->qname);
      return req;
    }
  }
  return std::unexpected("propfind names neither allprop, propname nor prop");
}

std::expected<std::vector<PropPatchOp>, std::string> parse_proppatch(std::string_view body) {
  auto tree = parse_tree(body);
  if (!tree) return std::unexpected(tree.error());
  const Node& root = **tree;
  if (!root.is(kDav, "propertyupdate")) return std::unexpected("root element is not DAV:propertyupdate");
  std::vector<PropPatchOp> ops;
  for (const Node* action : root.elements()) {
    const bool set = action->is(kDav, "set");
    if (!set && !action->is(kDav, "remove")) continue;
    for (const Node* prop : action->elements()) {
      if (!prop->is(kDav, "prop")) continue;
      for (const Node* p : prop->elements()) {
        PropPatchOp op;
        op.set = set;
        op.name = p->qname;
        if (set) serialize_content(*p, op.value_xml);
        ops.push_back(std::move(op));
      }
    }
  }
  if (ops.empty()) return std::unexpected("propertyupdate holds no property");
  return ops;
}

std::expected<std::string, std::string> parse_lockinfo_owner(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::string{};
  auto tree = parse_tree(body);
  if (!tree) return std::unexpected(tree.error());
  const Node& root = **tree;
  if (!root.is(kDav, "lockinfo")) return std::unexpected("root element is not DAV:lockinfo");
  for (const Node* child : root.elements()) {
    if (child->is(kDav, "owner")) {
      std::string out;
      serialize_content(*child, out);
      return out;
    }
  }
  return std::string{};
}

}  // namespace files::dav
