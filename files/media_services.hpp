#pragma once
// The media library and LAN file exchange as the shell core sees them: the
// managed states that start-up creates and the commands. The two servers
// live in media_server.hpp, the WebDAV client in webdav_client.hpp,
// transcoding in transcode.hpp and the video file commands in video_files.hpp.
#include "files/media_server.hpp"
#include "files/transcode.hpp"
#include "files/video_files.hpp"
#include "files/webdav_client.hpp"
