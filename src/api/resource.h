#pragma once

#include <string>
#include <string_view>

#include "api/service.h"

namespace marrick::api {

// The request verbs of the API client.
enum class Verb { kGet, kPost, kPut, kPatch, kDelete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view MethodName(Verb verb);

// A kind of platform record: the service that owns it and its collection path. The item
// path of a record is the collection path, "/" and the record's id. The six operation
// kinds of Client (FindQuery, FindById, Save, DelById, UpdateById, ReplaceById) work on
// any row.
struct Resource {
  Service service;
  std::string collection;

  std::string Item(std::string_view id) const;
};

// The resource table. Adding a resource is adding a row here.
namespace resources {
inline const Resource kEvent{Service::kEvent, "event/event"};
inline const Resource kHandler{Service::kEvent, "event/eventHandler"};
inline const Resource kModel{Service::kCore, "core/model"};
inline const Resource kNode{Service::kCore, "core/node"};
inline const Resource kSetting{Service::kCore, "core/setting"};
inline const Resource kTable{Service::kExt, "ext/table"};
inline const Resource kUser{Service::kCore, "core/user"};
inline const Resource kWarn{Service::kWarning, "warning/warning"};
inline const Resource kGateway{Service::kGateway, "gateway/gateway"};
inline const Resource kLog{Service::kCore, "core/log"};
inline const Resource kFlow{Service::kFlow, "flow/flow"};
inline const Resource kSystemVariable{Service::kCore, "core/systemVariable"};
inline const Resource kFlowTask{Service::kFlow, "flow/flowTask"};
inline const Resource kDepartment{Service::kCore, "core/department"};

// The records of one extension table.
Resource Ext(std::string_view tableName);
}  // namespace resources

}  // namespace marrick::api
