/*
 * Silences libavutil's process-wide log just once, by level and by an empty callback, however many
 * threads call at the same time.
 */
#include <cstdarg>
#include <mutex>

#include "platform/linux/ffmpeg/ffmpeg_handles.h"

extern "C" {
#include <libavutil/log.h>
}

namespace platform::ffmpeg {

namespace {
void discard(void*, int, const char*, va_list) {}
}  // namespace

void silenceLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_log_set_callback(discard);
  });
}

}  // namespace platform::ffmpeg
