#pragma once

#include <string>

#include "json/json.h"

namespace marrick::api {

// The "API" section of the configuration. Keys are the field names.
struct Config {
  std::string Schema;  // URL scheme; empty means "http"
  std::string Host;    // one endpoint serving every path; empty: each service's default
  int Timeout = 0;     // seconds per request; 0 means 60

  static constexpr auto kJsonFields =
      std::make_tuple(json::Field{"Schema", &Config::Schema}, json::Field{"Host", &Config::Host},
                      json::Field{"Timeout", &Config::Timeout});
};

}  // namespace marrick::api
