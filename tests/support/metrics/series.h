#pragma once

// The value of a series a test expects in a scrape. A series that is not there (a metric
// never registered, a misspelled name or label) fails the test, and its value is NaN, which
// no comparison accepts; reading it as 0 would let EXPECT_EQ(Value(...), 0) pass for a
// series that does not exist.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "metrics/scrape.h"

namespace marrick::testing {

inline double Value(const Samples& samples, const std::string& series) {
  if (auto value = Find(samples, series)) return *value;
  ADD_FAILURE() << "no series " << series << " in the scrape";
  return NAN;
}

}  // namespace marrick::testing
