#pragma once

#include <map>
#include <optional>
#include <string>

#include "json/json.h"

namespace marrick::api {

// The query record of the platform's query operations. Every member is left out of the
// JSON text when absent or empty.
struct QueryOption {
  std::optional<int64_t> Limit;
  std::optional<int64_t> Skip;
  std::map<std::string, int> Sort;
  json::Value Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  json::Value Project;
  json::Value GroupFields;
  json::Value GroupBy;
  std::optional<bool> HasForeignKey;
  json::Value QueryLookupList;
  std::optional<bool> SortFirst;
  json::Value Pipeline;  // an aggregation pipeline: a list of documents

  static constexpr auto kJsonFields = std::make_tuple(
      json::Field{"limit", &QueryOption::Limit, true},
      json::Field{"skip", &QueryOption::Skip, true}, json::Field{"sort", &QueryOption::Sort, true},
      json::Field{"filter", &QueryOption::Filter, true},
      json::Field{"withCount", &QueryOption::WithCount, true},
      json::Field{"withoutBody", &QueryOption::WithoutBody, true},
      json::Field{"project", &QueryOption::Project, true},
      json::Field{"groupFields", &QueryOption::GroupFields, true},
      json::Field{"groupBy", &QueryOption::GroupBy, true},
      json::Field{"hasForeignKey", &QueryOption::HasForeignKey, true},
      json::Field{"queryLookupList", &QueryOption::QueryLookupList, true},
      json::Field{"sortFirst", &QueryOption::SortFirst, true},
      json::Field{"pipeline", &QueryOption::Pipeline, true});
};

}  // namespace marrick::api
