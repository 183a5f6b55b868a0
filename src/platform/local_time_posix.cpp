#include <time.h>

#include "platform/local_time.hpp"

namespace quorvel {

// The C library reads zone names and its own form alike.
void settle_time_zone() {}

local_time to_local(std::int64_t seconds) {
  local_time l;
  std::time_t t = std::time_t(seconds);
  localtime_r(&t, &l.fields);
  l.offset = l.fields.tm_gmtoff;
  return l;
}

}  // namespace quorvel
