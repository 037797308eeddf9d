#pragma once
// What the server runs for each request: the CORS layer around the pipeline.
#include "files/http_message.hpp"

namespace files {

struct Router {
  http::Handler handler;
};

}  // namespace files
