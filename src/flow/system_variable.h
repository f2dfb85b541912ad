#pragma once

#include <string>

#include "json/json.h"

namespace marrick::flow {

// One project system variable as the platform returns it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;  // null when absent

  static constexpr auto kJsonFields = std::make_tuple(json::Field{"uid", &SystemVariable::Uid},
                                                      json::Field{"type", &SystemVariable::Type},
                                                      json::Field{"value", &SystemVariable::Value});
};

}  // namespace marrick::flow
