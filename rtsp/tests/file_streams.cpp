#include "rtsp/tests/capture_stand_in.hpp"
