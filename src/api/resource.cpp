/*
 * Turns verbs into method names and builds the paths of records and extension tables.
 */
#include "api/resource.h"

namespace marrick::api {

std::string_view MethodName(Verb verb) {
  switch (verb) {
    case Verb::kGet:
      return "GET";
    case Verb::kPost:
      return "POST";
    case Verb::kPut:
      return "PUT";
    case Verb::kPatch:
      return "PATCH";
    case Verb::kDelete:
      return "DELETE";
  }
  return "GET";
}

// Joins the id unchanged, with no escaping; Client::MakeURL checks the finished path's segments.
std::string Resource::Item(std::string_view id) const {
  std::string path = collection;
  path += '/';
  path += id;
  return path;
}

Resource resources::Ext(std::string_view tableName) {
  return Resource{Service::kExt, "ext/ext/" + std::string(tableName)};
}

}  // namespace marrick::api
