// Times as the runner's reports write them.
#pragma once

#include <chrono>
#include <string>

namespace zrun {

// UTC as "YYYY-MM-DDThh:mm:ss", with a trailing "Z" when zone is set.
std::string utc_time(std::chrono::system_clock::time_point when, bool zone);

}  // namespace zrun
