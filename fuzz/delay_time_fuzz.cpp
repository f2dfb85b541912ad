// The date and period parsers. The input is the date text; its first 24 bytes, read as
// three 64-bit counts, are also a period. Neither may crash or overflow whatever it is given:
// a date either parses or fails with its error, a period gives a time or a clear refusal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "delay/delay_time.h"
#include "fuzz_check.h"

using namespace marrick;

namespace {

class FixedClock final : public Clock {
 public:
  time_point Now() const override { return time_point(std::chrono::seconds(1'700'000'000)); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  delay::DelayConfig config;
  config.DelayType = "date";
  config.DateStr.assign(reinterpret_cast<const char*>(data), size);
  (void)delay::timeFromDate(config);

  if (size >= 3 * sizeof(int64_t)) {
    static FixedClock clock;
    config.DelayType = "period";
    std::memcpy(&config.Days, data, sizeof(int64_t));
    std::memcpy(&config.Hours, data + 8, sizeof(int64_t));
    std::memcpy(&config.Minutes, data + 16, sizeof(int64_t));
    (void)delay::timeFromPeriod(config, clock);
  }
  return 0;
}
