#include "files/dav_path.hpp"
#include "files/dav_xml.hpp"
#include "files/webdav_methods.hpp"
#include "files/webdav_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace files;

TEST(DavPath, PercentDecodingKeepsLoneSignsAndPlus) {
  EXPECT_EQ(dav::percent_decode("/a%20b%2fc%2Fd"), "/a b/c/d");
  EXPECT_EQ(dav::percent_decode("100%"), "100%");
  EXPECT_EQ(dav::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(dav::percent_decode("a+b"), "a+b");
  EXPECT_EQ(dav::to_valid_utf8(dav::percent_decode("%ff%C3%A9")), "\xEF\xBF\xBD\xC3\xA9");
}

TEST(DavPath, SegmentEncodingEscapesReservedAndNonAscii) {
  EXPECT_EQ(dav::encode_path("/Quorvane_Files/my file (1).txt"), "/Quorvane_Files/my%20file%20(1).txt");
  EXPECT_EQ(dav::encode_path_segment("a?b#c%d"), "a%3Fb%23c%25d");
  EXPECT_EQ(dav::encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(dav::encode_path_segment("!$&'()*+,-.:;=@_~"), "!$&'()*+,-.:;=@_~");
  EXPECT_EQ(dav::encode_path_segment("<>[]\\^`{}|\"\x7f"), "%3C%3E%5B%5D%5C%5E%60%7B%7D%7C%22%7F");
}

TEST(DavPath, SplitRefusesEscapesFromTheRoot) {
  for (const char* bad : {"/..", "/a/../..", "/a/..", "..", "/a/%2e%2e"})
    EXPECT_FALSE(dav::split_path(dav::percent_decode(bad)).has_value()) << bad;
  EXPECT_FALSE(dav::split_path(dav::percent_decode("/%2e%2e/etc/passwd")).has_value());
  EXPECT_FALSE(dav::split_path(dav::percent_decode("/x/%2E%2E%2f%2e%2e/y")).has_value());
  EXPECT_FALSE(dav::split_path(std::string("/a\0b", 4)).has_value());
  EXPECT_FALSE(dav::split_path("/" + std::string(300, 'n')).has_value());
  auto ok = dav::split_path("//a/./b//...c/");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b", "...c"}));
}

TEST(DavPath, TargetPathOfOriginAndAbsoluteForms) {
  EXPECT_EQ(dav::target_path("/a/b?x=1"), "/a/b");
  EXPECT_EQ(dav::target_path("http://h:1/a%20b?q"), "/a%20b");
  EXPECT_EQ(dav::target_path("http://h:1"), "");
}

// A served folder that is there but cannot be opened for want of descriptors
// is unavailable (503), never missing (404): a client told "not found" drops
// what it has of the file. Both the root's first open and a folder on the way.
TEST(DavPath, OutOfDescriptorsIsNotAMissingFolder) {
  const fs::path base = fs::temp_directory_path() / ("qv-nofd-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "served" / "sub");
  fs::create_directories(base / "fresh");
  std::ofstream(base / "served" / "sub" / "a.txt") << "a";
  const std::string served = (base / "served").string(), fresh = (base / "fresh").string();
  ASSERT_TRUE(dav::resolve(served, {"sub", "a.txt"}));  // the root is now kept open

  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  const int err = errno;
  auto root = dav::resolve(fresh, {"a.txt"});
  auto walk = dav::resolve(served, {"sub", "a.txt"});
  for (const int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(err, EMFILE);

  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), dav::ResolveError::NoDescriptors);
  ASSERT_FALSE(walk);
  EXPECT_EQ(walk.error(), dav::ResolveError::NoDescriptors);
  EXPECT_EQ(methods::target_error_status(methods::TargetError::NoDescriptors, false),
            methods::status::service_unavailable);
  EXPECT_EQ(methods::target_error_status(methods::TargetError::NoDescriptors, true),
            methods::status::service_unavailable);
  // With descriptors back, both resolve; a folder that is not there is still missing.
  EXPECT_TRUE(dav::resolve(fresh, {"a.txt"}));
  EXPECT_TRUE(dav::resolve(served, {"sub", "a.txt"}));
  auto gone = dav::resolve((base / "nowhere").string(), {"a.txt"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), dav::ResolveError::RootMissing);
  fs::remove_all(base);
}

class FreeNames : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("qv-free-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root / "Quorvane_Files" / "sub");
    fs::create_directories(root / "media");
  }
  void TearDown() override { fs::remove_all(root); }
  void touch(const fs::path& rel) { std::ofstream(root / rel) << "x"; }
  fs::path root;
};

TEST_F(FreeNames, TakenNamesGetTheFirstFreeNumber) {
  struct Case {
    const char* existing;
    const char* decoded;
    const char* expected;
  };
  const Case cases[] = {
      {"Quorvane_Files/a.txt", "/Quorvane_Files/a.txt", "/Quorvane_Files/a (1).txt"},
      {"Quorvane_Files/archive.tar.gz", "/Quorvane_Files/archive.tar.gz", "/Quorvane_Files/archive.tar (1).gz"},
      {"Quorvane_Files/README", "/Quorvane_Files/README", "/Quorvane_Files/README (1)"},
      {"Quorvane_Files/.profile", "/Quorvane_Files/.profile", "/Quorvane_Files/.profile (1)"},
      {"Quorvane_Files/notes.", "/Quorvane_Files/notes.", "/Quorvane_Files/notes (1)"},
      {"Quorvane_Files/sub/b.txt", "/Quorvane_Files/sub/b.txt", "/Quorvane_Files/sub/b (1).txt"},
      {"Quorvane_Files/c.txt", "//Quorvane_Files/c.txt", "/Quorvane_Files/c (1).txt"},
      {"Quorvane_Files/my file.txt", "/Quorvane_Files/my file.txt", "/Quorvane_Files/my file (1).txt"},
      // Not in a receive folder, or nothing there: unchanged.
      {"media/a.txt", "/media/a.txt", "/media/a.txt"},
      {nullptr, "/Quorvane_Files/free.txt", "/Quorvane_Files/free.txt"},
      // A folder of the name counts as taken.
      {nullptr, "/Quorvane_Files/sub", "/Quorvane_Files/sub (1)"},
  };
  for (const auto& c : cases) {
    if (c.existing) touch(c.existing);
    EXPECT_EQ(build_non_conflicting_transfer_path(root, c.decoded), c.expected) << c.decoded;
  }
  touch("Quorvane_Files/a (1).txt");
  EXPECT_EQ(build_non_conflicting_transfer_path(root, "/Quorvane_Files/a.txt"), "/Quorvane_Files/a (2).txt");
}

TEST_F(FreeNames, AllNumbersTakenKeepsTheName) {
  touch("Quorvane_Files/z.txt");
  for (int n = 1; n <= 9999; ++n) touch("Quorvane_Files/z (" + std::to_string(n) + ").txt");
  EXPECT_EQ(build_non_conflicting_transfer_path(root, "/Quorvane_Files/z.txt"), "/Quorvane_Files/z.txt");
}

TEST_F(FreeNames, ProbesStayBelowTheRoot) {
  // A name outside the root must not count as taken (nor be looked at).
  touch("Quorvane_Files/sub/../../media/a.txt");
  EXPECT_EQ(build_non_conflicting_transfer_path(root, "/Quorvane_Files/../media/a.txt"),
            "/Quorvane_Files/../media/a.txt");
  fs::create_directory_symlink(root / "media", root / "Quorvane_Files" / "link");
  EXPECT_EQ(build_non_conflicting_transfer_path(root, "/Quorvane_Files/link/a.txt"), "/Quorvane_Files/link/a.txt");
}

TEST(RebuildTarget, EncodesTheNewPathAndKeepsTheQuery) {
  std::string t = "/Quorvane_Files/my%20file.txt?x=1";
  ASSERT_TRUE(rebuild_request_uri_path(t, "/Quorvane_Files/my file (1).txt"));
  EXPECT_EQ(t, "/Quorvane_Files/my%20file%20(1).txt?x=1");
  t = "http://host:8/a?";
  ASSERT_TRUE(rebuild_request_uri_path(t, "Quorvane_Files/q?#\xC3\xA9"));
  EXPECT_EQ(t, "http://host:8/Quorvane_Files/q%3F%23%C3%A9?");
  t = "/x";
  ASSERT_TRUE(rebuild_request_uri_path(t, ""));
  EXPECT_EQ(t, "/");
}

TEST(DavXml, PropfindForms) {
  auto all = dav::parse_propfind("");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->kind, dav::PropfindRequest::Kind::AllProp);
  auto named = dav::parse_propfind(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:prop><D:getetag/><z:x/>"
      "</D:prop></D:propfind>");
  ASSERT_TRUE(named);
  ASSERT_EQ(named->props.size(), 2u);
  EXPECT_EQ(named->props[1], (dav::QName{"urn:z", "x"}));
  EXPECT_FALSE(dav::parse_propfind("<D:propfind xmlns:D=\"DAV:\"><D:prop>"));
  EXPECT_FALSE(dav::parse_propfind("<propfind/>"));  // no DAV: namespace
}

TEST(DavXml, EntityDeclarationsAreRefused) {
  const char* bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
      "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:x>&b;</D:x></D:prop></D:propfind>";
  EXPECT_FALSE(dav::parse_propfind(bomb));
  const char* external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>"
      "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><z xmlns=\"urn:z\">&e;</z></D:prop></D:set></D:propertyupdate>";
  EXPECT_FALSE(dav::parse_proppatch(external));
}

TEST(DavXml, PropertyValuesKeepTheirNamespaces) {
  auto ops = dav::parse_proppatch(
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><D:set><D:prop><z:p>a<z:q k=\"v&amp;\">b</z:q>&lt;"
      "</z:p></D:prop></D:set><D:remove><D:prop><z:r/></D:prop></D:remove></D:propertyupdate>");
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_TRUE((*ops)[0].set);
  EXPECT_EQ((*ops)[0].value_xml, "a<q:q xmlns:q=\"urn:z\" k=\"v&amp;\">b</q:q>&lt;");
  EXPECT_FALSE((*ops)[1].set);
  EXPECT_EQ((*ops)[1].name, (dav::QName{"urn:z", "r"}));
}

TEST(DavXml, NestingIsBoundedAndNeverRecursed) {
  auto patch = [](int depth) {
    std::string v;
    for (int i = 0; i < depth; ++i) v += "<a>";
    for (int i = 0; i < depth; ++i) v += "</a>";
    return "<D:propertyupdate xmlns:D=\"DAV:\"><D:set><D:prop><v xmlns=\"urn:v\">" + v +
           "</v></D:prop></D:set></D:propertyupdate>";
  };
  // Four levels above the value: 60 inside it is the deepest that fits in 64.
  auto fits = dav::parse_proppatch(patch(60));
  ASSERT_TRUE(fits) << fits.error();
  // The elements take the property's namespace: each level names it.
  const std::string level = "<q:a xmlns:q=\"urn:v\">";
  std::string expected;
  for (int i = 0; i < 60; ++i) expected += level;
  for (int i = 0; i < 60; ++i) expected += "</q:a>";
  EXPECT_EQ((*fits)[0].value_xml, expected);
  auto deep = dav::parse_proppatch(patch(61));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("nested deeper than 64"), std::string::npos) << deep.error();
  // Far past the bound, closed or not, in every body kind.
  std::string open;
  for (int i = 0; i < 300000; ++i) open += "<a>";
  EXPECT_FALSE(dav::parse_propfind("<D:propfind xmlns:D=\"DAV:\">" + open));
  EXPECT_FALSE(dav::parse_lockinfo_owner("<D:lockinfo xmlns:D=\"DAV:\"><D:owner>" + open));
  EXPECT_FALSE(dav::parse_proppatch(patch(30000)));
}

TEST(RequestParsing, HostsEntityTagsAndDates) {
  const wire::HostNames names({"Desk.local.", "Quorvane_Media.local"});
  const std::pair<const char*, bool> hosts[] = {
      {"10.0.0.5", true},           {"10.0.0.5:8080", true},     {"[fe80::1%25eth0]", false},
      {"[::1]:80", true},           {"desk.LOCAL", true},        {"desk.local.:1", true},
      {"quorvane_media.local", true}, {"localhost", true},       {" localhost ", true},
      {"desk", false},              {"desk.local.evil", false},  {"10.0.0.5.evil", false},
      {"10.0.0.5:", false},         {"10.0.0.5:65536", false},   {"a b", false},
      {"", false},                  {"[::1", false},             {"u@localhost", false},
  };
  for (const auto& [h, ok] : hosts) EXPECT_EQ(names.accepts(h), ok) << h;

  const std::optional<std::string> tag = "\"5-9\"";
  struct Tag {
    const char* list;
    bool exists, weak, match;
  };
  const Tag tags[] = {
      {"*", true, false, true},          {"*", false, false, false},          {"\"5-9\"", true, false, true},
      {"\"x\", \"5-9\"", true, false, true}, {"W/\"5-9\"", true, false, false}, {"W/\"5-9\"", true, true, true},
      {"\"5-9\"", false, true, false},   {"5-9", true, true, false},          {" , ,", true, true, false},
  };
  for (const auto& t : tags)
    EXPECT_EQ(wire::etag_list_matches(t.list, tag, t.exists, t.weak), t.match) << t.list << " weak=" << t.weak;
  EXPECT_FALSE(wire::etag_list_matches("\"5-9\"", std::nullopt, true, true));  // a folder has no tag
  EXPECT_TRUE(wire::etag_list_matches("*", std::nullopt, true, true));

  for (const char* d : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(wire::parse_http_date(d), std::optional<std::time_t>(784111777)) << d;
  for (const char* d : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x"})
    EXPECT_FALSE(wire::parse_http_date(d)) << d;
}

// The kernel stamps a file with a finer clock than time() reads once other
// files' times are being read (a busy machine): a file changed just now can
// then carry a second time() has not reached. Its own Last-Modified must
// still count as a date in the past, or a revalidation gets the whole file.
TEST(RequestParsing, AFileChangedThisInstantIsNotModifiedSinceItsOwnDate) {
  const fs::path dir = fs::temp_directory_path() / ("qv-stamp-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // Reads file times all along; ended and joined, the folder removed,
  // however the test leaves.
  struct Busy {
    fs::path dir;
    std::atomic<bool> done{false};
    std::thread thread;
    ~Busy() {
      done = true;
      if (thread.joinable()) thread.join();
      std::error_code ignored;
      fs::remove_all(dir, ignored);
    }
  } busy{dir, {}, {}};
  busy.thread = std::thread([&] {
    const int fd = ::open((dir / "busy").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    struct stat st {};
    while (!busy.done && fd >= 0) {
      if (::write(fd, "x", 1) != 1 || ::fstat(fd, &st) != 0) break;
    }
    if (fd >= 0) ::close(fd);
  });
  int refused = 0, ahead_of_time = 0;
  const std::string file = (dir / "f").string();
  // Stamps run ahead only in the instant after a second begins: go on until
  // two seconds have begun.
  int files = 0;
  for (const std::time_t first = wire::now_seconds(); wire::now_seconds() < first + 2 && files < 100000; ++files) {
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "o", 1), 1);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_mtim.tv_sec > std::time(nullptr)) ++ahead_of_time;
    http::Request req;
    req.headers.set(http::bhttp::field::if_modified_since, methods::http_date_cached(st.st_mtim.tv_sec));
    if (methods::preconditions(req, true, st, true) != methods::Precondition::NotModified) ++refused;
    if (wire::now_seconds() < st.st_mtim.tv_sec) ++refused;
  }
  EXPECT_EQ(refused, 0) << ahead_of_time << " of " << files << " files were stamped in a second time() had not reached";
}
