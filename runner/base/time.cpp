/*
 * Formats a time point as UTC text in whole seconds; gmtime_r fills a local tm, not shared static
 * storage.
 */
#include "base/time.h"

#include <ctime>

namespace zrun {

std::string utc_time(std::chrono::system_clock::time_point when, bool zone) {
  time_t t = std::chrono::system_clock::to_time_t(when);
  tm utc;
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, zone ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S", &utc);
  return text;
}

}  // namespace zrun
