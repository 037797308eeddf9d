#include "files/webdav_handler.hpp"

#include "files/webdav_methods.hpp"

namespace files {
namespace {

using namespace methods;
using http::bhttp::verb;

constexpr const char* kAllow =
    "OPTIONS, GET, HEAD, PUT, DELETE, MKCOL, COPY, MOVE, PROPFIND, PROPPATCH, LOCK, UNLOCK";

}  // namespace

WebdavHandler::WebdavHandler(std::filesystem::path root) : root_(root.string()) {}

http::awaitable<Response> WebdavHandler::handle(Request& req) const {
  // A fragment never belongs in a request; cutting it off could make a
  // DELETE hit the folder above the name the client meant.
  if (req.target.find('#') != std::string::npos) co_return plain(status::bad_request);
  const std::string raw_path(dav::target_path(req.target));
  switch (req.method) {
    case verb::options: {
      Response r;
      r.headers.set("DAV", "1");
      r.headers.set(field::allow, kAllow);
      co_return r;
    }
    case verb::get: co_return co_await do_get(root_, req, raw_path, false);
    case verb::head: co_return co_await do_get(root_, req, raw_path, true);
    case verb::put: co_return co_await do_put(root_, req, raw_path);
    case verb::delete_: co_return co_await do_delete(root_, req, raw_path);
    case verb::mkcol: co_return co_await do_mkcol(root_, req, raw_path);
    case verb::copy: co_return co_await do_copy_move(root_, req, raw_path, false);
    case verb::move: co_return co_await do_copy_move(root_, req, raw_path, true);
    case verb::propfind: co_return co_await do_propfind(root_, req, raw_path);
    case verb::proppatch: co_return co_await do_proppatch(root_, req, raw_path);
    case verb::lock: co_return co_await do_lock(root_, req, raw_path);
    case verb::unlock: {
      auto t = open_target(root_, raw_path);
      if (!t) co_return plain(target_error_status(t.error(), false));
      co_return plain(t->exists ? status::no_content : status::not_found);
    }
    default: {
      Response r = plain(status::method_not_allowed);
      r.headers.set(field::allow, kAllow);
      co_return r;
    }
  }
}

}  // namespace files
