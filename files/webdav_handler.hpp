#pragma once
// The WebDAV handler over one local folder: OPTIONS, GET/HEAD with ranges,
// PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK and UNLOCK.
//
// Files and folders it creates are private to the owning user. Symbolic links
// are hidden: they are neither listed nor followed. There is no lock manager:
// LOCK answers with a token but holds nothing, which is what clients that
// lock before writing need. Dead properties live in an extended attribute of
// the file, so they move and get copied with it.
#include "files/http_message.hpp"

#include <filesystem>
#include <string>

namespace files {

class WebdavHandler {
 public:
  explicit WebdavHandler(std::filesystem::path root);

  http::awaitable<http::Response> handle(http::Request& req) const;

  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Closes the files this thread kept open for GETs that have not been asked
// for again for a few seconds. Each server loop calls it once a second.
void expire_kept_files();

// Removes what a crash left below the root: our temporaries (uploads,
// copies, whole-file writes, common/temporaries.hpp) of processes no longer
// running, and upload temporaries without a writer's id not written for minutes. Links are not followed. Returns how many files went.
std::size_t remove_stale_temporaries(const std::filesystem::path& root);

}  // namespace files
