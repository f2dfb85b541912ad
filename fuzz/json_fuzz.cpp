// The JSON reader and writer: any input either fails to read or reads to a value whose
// written text reads back to an equal value and is written again byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "json/json.h"

using namespace marrick;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::Parse(text);
  if (!value) return 0;

  auto written = json::Marshal(*value);
  // A read value never holds NaN or an infinity, so it can always be written.
  FUZZ_CHECK(written.has_value(), "%s\n", written.error().text().c_str());
  auto again = json::Parse(*written);
  FUZZ_CHECK(again.has_value(), "written: %s\n", written->c_str());
  FUZZ_CHECK(*again == *value, "written: %s\n", written->c_str());
  auto rewritten = json::Marshal(*again);
  FUZZ_CHECK(rewritten.has_value() && *rewritten == *written, "written: %s\nrewritten: %s\n",
             written->c_str(), rewritten ? rewritten->c_str() : "(error)");

  auto indented = json::MarshalIndent(*value, "", "  ");
  FUZZ_CHECK(indented.has_value());
  auto from_indented = json::Parse(*indented);
  FUZZ_CHECK(from_indented.has_value() && *from_indented == *value, "indented: %s\n",
             indented->c_str());

  (void)json::FormatValue(*value);
  return 0;
}
