#pragma once
// What the server runs for each request: the CORS layer around the pipeline.
#include "files/http_message.hpp"

namespace media_server {

struct Router {
  http::Handler handler;
};

}  // namespace media_server
