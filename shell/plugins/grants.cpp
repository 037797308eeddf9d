#include "shell/plugins/grants.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <regex>
#include <span>

namespace shell::plugins::grants {
namespace {

// The resolved capability, by plug-in: a command followed by "=N" has N grant
// entries (it is allowed by N permissions of the capability), otherwise one.
// The HTTP commands carry the command scopes 1 to 5, in this order.
constexpr std::string_view kTable[] = {
    "app:bundle_type,identifier,name,register_listener,remove_listener,corvel_version,version",
    "autostart:disable,enable,is_enabled",
    "dialog:message=3,open,save",
    "event:emit=2,emit_to=2,listen=2,unlisten=2",
    "fs:copy_file=11,create=11,exists=10,fstat=9,ftruncate=11,lstat=9,mkdir=11,open=10,read=9,read_dir=9,"
    "read_file=10,read_text_file=9,read_text_file_lines=9,read_text_file_lines_next=9,remove=11,rename=11,"
    "seek=9,stat=9,truncate=11,unwatch=9,watch=9,write=12,write_file=12,write_text_file=11",
    "http:fetch,fetch_cancel,fetch_send,fetch_read_body,fetch_cancel_body",
    "image:from_bytes,from_path,new,rgba,size",
    "log:log",
    "menu:append,create_default,get,insert,is_checked,is_enabled,items,new,popup,prepend,remove,remove_at,"
    "set_accelerator,set_as_app_menu,set_as_help_menu_for_nsapp,set_as_window_menu,"
    "set_as_windows_menu_for_nsapp,set_checked,set_enabled,set_icon,set_text,text",
    "os:arch,exe_extension,family,host_system,locale,os_type,platform,version",
    "path:basename=2,dirname=2,extname=2,is_absolute=2,join=2,normalize=2,resolve=2,resolve_directory=2",
    "resources:close",
    "shell:execute,open",
    "store:clear,delete,entries,get,get_store,has,keys,length,load,reload,reset,save,set,values",
    "tray:get_by_id,new,remove_by_id,set_icon,set_icon_as_template,set_menu,set_show_menu_on_left_click,"
    "set_temp_dir_path,set_title,set_tooltip,set_visible",
    "webview:create_webview_window,get_all_webviews,internal_toggle_devtools,webview_position,webview_size",
    "window:available_monitors,close,create,current_monitor=2,cursor_position,get_all_windows,hide,"
    "inner_position=2,inner_size=2,internal_toggle_maximize,is_always_on_top,is_closable,is_decorated,"
    "is_enabled,is_focused,is_fullscreen,is_maximizable,is_maximized,is_minimizable,is_minimized,"
    "is_resizable,is_visible,maximize,minimize,monitor_from_point,outer_position=2,outer_size=2,"
    "primary_monitor,scale_factor=2,set_focus,set_fullscreen,set_position,set_size,show,start_dragging,"
    "theme,title,unmaximize",
};

std::vector<TableRow> expand(std::span<const std::string_view> groups, const std::vector<std::string>* windows) {
  std::vector<TableRow> rows;
  for (auto group : groups) {
    auto colon = group.find(':');
    std::string plugin(group.substr(0, colon));
    std::string_view list = group.substr(colon + 1);
    int next_scope = 1;
    while (!list.empty()) {
      auto comma = list.find(',');
      auto item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      int count = 1;
      if (auto eq = item.find('='); eq != std::string_view::npos) {
        std::from_chars(item.data() + eq + 1, item.data() + item.size(), count);
        item = item.substr(0, eq);
      }
      TableRow row{"plugin:" + plugin + "|" + std::string(item), {}};
      for (int i = 0; i < count; ++i) {
        // Only the HTTP entry of the capability carries a scope: one per command.
        int scope = plugin == "http" ? next_scope++ : 0;
        row.entries.push_back({windows, true, scope});
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

const std::vector<std::string>& credential_windows() {
  // The windows whose pages remember WebDAV devices with their passwords.
  static const std::vector<std::string> w = {"file-browser-window", "main"};
  return w;
}

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string to_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool glob(std::string_view pattern, std::string_view text) {
  // Iterative '*' matcher with one back-track point.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

struct ParsedUrl {
  std::string scheme, host, path;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ParsedUrl u;
  u.scheme = to_lower(url.substr(0, sep));
  auto rest = url.substr(sep + 3);
  auto end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  for (char c : authority)
    if (std::isspace(static_cast<unsigned char>(c)) || c == '\\' || c == '%') return std::nullopt;
  u.host = to_lower(authority);
  // The scheme's own port is the same address as no port at all.
  if (u.scheme == "https" && u.host.ends_with(":443")) u.host.resize(u.host.size() - 4);
  if (u.scheme == "http" && u.host.ends_with(":80")) u.host.resize(u.host.size() - 3);
  auto path_end = rest.find_first_of("?#");
  u.path = std::string(rest.substr(0, path_end));
  if (u.path.empty()) u.path = "/";
  if (u.path.find('\\') != std::string::npos) return std::nullopt;
  // A dot segment would let a matching prefix reach another path on the server.
  std::string_view p = u.path;
  while (!p.empty()) {
    p.remove_prefix(1);
    auto slash = p.find('/');
    auto seg = to_lower(p.substr(0, slash));
    for (std::string::size_type i; (i = seg.find("%2e")) != std::string::npos;) seg.replace(i, 3, ".");
    if (seg == "." || seg == "..") return std::nullopt;
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
  }
  return u;
}

}  // namespace

const std::vector<std::string>& capability_windows() {
  static const std::vector<std::string> w = {"file-browser-window", "main", "phone-receiver-window", "tv-console"};
  return w;
}

const std::vector<TableRow>& resolved_table() {
  static const std::vector<TableRow> rows = expand(kTable, &capability_windows());
  return rows;
}

const std::vector<TableRow>& extra_table() {
  static const std::vector<TableRow> rows = [] {
    constexpr std::string_view groups[] = {"credential:get,set,delete"};
    return expand(groups, &credential_windows());
  }();
  return rows;
}

bool label_matches(std::string_view pattern, std::string_view label) { return glob(pattern, label); }

bool is_local_page(std::string_view page_url) { return page_url.starts_with("corvel://localhost/"); }

std::expected<std::vector<int>, std::string> check(std::string_view name, std::string_view window_label,
                                                   std::string_view page_url) {
  auto refuse = [&] { return std::unexpected("Command " + std::string(name) + " not allowed by ACL"); };
  const TableRow* row = nullptr;
  for (const auto* table : {&resolved_table(), &extra_table()}) {
    auto it = std::find_if(table->begin(), table->end(), [&](const TableRow& r) { return r.key == name; });
    if (it != table->end()) row = &*it;
  }
  if (!row) return refuse();
  std::vector<int> scopes;
  bool allowed = false;
  for (const auto& e : row->entries) {
    if (e.local_only && !is_local_page(page_url)) continue;
    bool match = std::any_of(e.windows->begin(), e.windows->end(),
                             [&](const std::string& p) { return label_matches(p, window_label); });
    if (!match) continue;
    allowed = true;
    if (e.scope) scopes.push_back(e.scope);
  }
  if (!allowed) return refuse();
  return scopes;
}

const std::vector<std::string>& fs_scope_patterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> p = {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA",  "$APPDATA/**",  "$APPLOCALDATA",
                                  "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"};
    constexpr std::string_view folders[] = {
        "$APPDATA", "$APPDATA",   "$APPLOCALDATA", "$DOWNLOAD", "$DESKTOP", "$DOCUMENT", "$PICTURE",
        "$VIDEO",   "$AUDIO",     "$HOME",         "$DOWNLOAD", "$DESKTOP", "$DOCUMENT", "$PICTURE",
        "$VIDEO",   "$AUDIO",     "$HOME",         "$TEMP",     "$RESOURCE"};
    for (auto f : folders) {
      p.emplace_back(f);
      p.push_back(std::string(f) + "/**");
    }
    return p;
  }();
  return patterns;
}

std::expected<void, std::string> check_fs_path(const PathScope& scope, const std::filesystem::path& path) {
  if (path.empty() || scope.check(path) != PathScope::Verdict::Allowed)
    return std::unexpected("forbidden path: " + path.string());
  return {};
}

std::vector<UrlPattern> http_allow_list(std::string_view config_service_host, std::string_view version_service_host) {
  std::string cfg(config_service_host), ver(version_service_host);
  return {
      {"https", cfg, "/nevaroapi/api/superc/tessaly/config/customerService"},
      {"https", cfg, "/nevaroapi/api/superc/vendrix/*"},
      {"https", cfg, "/nevaroapi/api/superc/vendrix/wx/*"},
      {"http", ver, "/nevaroapi/api/plugin/v1/appVer/latest*"},
  };
}

std::expected<void, std::string> check_url(const std::vector<UrlPattern>& allow, std::string_view url) {
  auto refuse = [&] { return std::unexpected("url not allowed on the configured scope: " + std::string(url)); };
  auto u = parse_url(url);
  if (!u) return refuse();
  for (const auto& p : allow) {
    if (p.host.empty()) continue;  // an unset service allows nothing
    auto want_host = to_lower(p.host);
    if (p.scheme == "https" && want_host.ends_with(":443")) want_host.resize(want_host.size() - 4);
    if (p.scheme == "http" && want_host.ends_with(":80")) want_host.resize(want_host.size() - 3);
    if (u->scheme == p.scheme && u->host == want_host && glob(p.path, u->path)) return {};
  }
  return refuse();
}

std::string execute_refusal(std::string_view program) {
  return "program not allowed on the configured shell scope: " + std::string(program);
}

bool opener_allows(std::string_view address) {
  static const std::regex rule(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
  return std::regex_search(address.begin(), address.end(), rule);
}

}  // namespace shell::plugins::grants
