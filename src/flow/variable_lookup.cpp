#include "flow/variable_lookup.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/query_option.h"
#include "flow/system_variable.h"
#include "flow/wrapped_error.h"

namespace marrick::flow {
namespace {

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// "2006-01-02 15:04:05" (or its date part) in the service's local time zone.
std::string localTime(Clock::time_point now, bool date_only) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (date_only)
    return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Result<PathResult> findTime(const Context& ctx, std::string_view param) {
  std::vector<std::string_view> parts = split(param, ',');
  if (parts[0] != "#$time") return Fail("系统时间变量格式不正确");
  const Clock& clock = ctx.clock != nullptr ? *ctx.clock : DefaultClock();
  bool date_only = parts.size() > 1 && parts[1] == "date";
  // The path is evaluated against a document holding the time under the whole path, so a
  // path with "." after the comma finds nothing, without an error.
  json::Object holder;
  holder.Set(std::string(param), localTime(clock.Now(), date_only));
  return GetPath(json::Value(std::move(holder)), param);
}

Status requireApi(const Context& ctx) {
  if (ctx.api == nullptr) return Fail("platform API client not configured");
  return {};
}

Result<PathResult> findSystemVariable(const Context& ctx, std::string_view param,
                                      const std::string& project, std::string_view uid) {
  api::QueryOption option;
  option.Filter = json::Object{{"uid", uid}};
  option.Project = json::Object{{"uid", 1}, {"type", 1}, {"value", 1}};
  api::Headers headers{{"x-request-project", project}};
  json::Value reply;
  std::vector<SystemVariable> list;
  Status status = requireApi(ctx);
  if (status) status = ctx.api->FindSystemVariableQuery(headers, json::ToValue(option), &reply);
  if (status) status = json::FromValue(reply, list);
  if (!status) {
    return Fail(Wrapped(
        fmt::format("项目[{}]查询系统变量[{}]错误,{}", project, param, status.error().text()),
        status.error()));
  }
  if (list.empty()) return Fail(fmt::format("项目[{}]系统变量[{}]未找到", project, uid));
  if (auto bytes = json::Marshal(list.front()); !bytes) {
    return Fail(
        fmt::format("项目[{}]系统变量[{}]值转字节错误,{}", project, param, bytes.error().text()));
  }
  return PathResult(std::move(list.front().Value));
}

struct RecordTable {
  std::string_view name;
  Status (api::Client::*fetch)(api::Headers&, const std::string&, json::Value*);
  std::string_view what;  // in the failure text
};

constexpr RecordTable kRecordTables[] = {
    {"node", &api::Client::FindNodeById, "资产"},
    {"user", &api::Client::FindUserById, "用户"},
    {"model", &api::Client::FindModelById, "模型"},
    {"department", &api::Client::FindDepartmentById, "部门"},
};

// `reference` is the path of the reference object in the variables, `rest` the path to
// read in the record it names.
Result<PathResult> findRecordField(const Context& ctx, std::string_view param,
                                   const std::string& project, const json::Value& variables,
                                   std::string_view reference, std::string_view rest) {
  PathResult id_result = GetPath(variables, fmt::format("{}.id", reference));
  std::string id = id_result.Text();
  if (id.empty()) return Fail(fmt::format("项目[{}]变量[{}]ID变量为空", project, param));
  std::string table = GetPath(variables, fmt::format("{}._tableName", reference)).Text();
  if (table.empty()) return Fail(fmt::format("项目[{}]变量[{}]表名变量为空", project, param));

  // A table other than these four gives the empty record, in which nothing exists.
  json::Value record = json::Object{};
  for (const RecordTable& t : kRecordTables) {
    if (t.name != table) continue;
    // An asset node's uid is its id: no call needed.
    if (t.name == "node" && rest.substr(0, rest.find('.')) == "uid") return id_result;
    api::Headers headers{{"x-request-project", project}};
    Status status = requireApi(ctx);
    if (status) status = (ctx.api->*t.fetch)(headers, id, &record);
    if (!status) {
      return Fail(Wrapped(fmt::format("项目[{}]变量[{}]查询{}错误,{}", project, param, t.what,
                                      status.error().text()),
                          status.error()));
    }
    break;
  }
  if (auto bytes = json::Marshal(record); !bytes) {
    return Fail(
        fmt::format("项目[{}]变量[{}]查询数据转字节错误,{}", project, param, bytes.error().text()));
  }
  PathResult result = GetPath(record, rest);
  if (!result.Exists()) return Fail(fmt::format("项目[{}]变量[{}]变量不存在", project, param));
  return result;
}

}  // namespace

Result<PathResult> GetVariableVal(const Context& ctx, std::string_view param,
                                  const json::Value& variables) {
  PathResult result = GetPath(variables, param);
  if (result.Exists()) return result;
  if (param.find("#$") == std::string_view::npos) {
    return Fail(fmt::format("变量值[{}]不存在或格式不正确", param));
  }
  return FindExtra(ctx, param, variables);
}

Result<PathResult> FindExtra(const Context& ctx, std::string_view param,
                             const json::Value& variables) {
  if (param.starts_with("#$time")) return findTime(ctx, param);

  std::vector<std::string_view> components = split(param, '.');
  // The first component that begins with "#$" is the reference; when "#$" stands inside a
  // component, the first component is.
  size_t index = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    if (components[i].starts_with("#$")) {
      index = i;
      break;
    }
  }
  if (index + 1 == components.size()) {
    return Fail(fmt::format("变量[{}]配置格式不正确", param));
  }
  std::string project = GetPath(variables, "#project").Text();
  if (project.empty()) return Fail("项目ID变量为空");

  if (components[index] == "#$systemVariable") {
    return findSystemVariable(ctx, param, project, components[index + 1]);
  }
  // The components are views into param: the reference runs up to the end of the one at
  // index, the rest starts with the one after it.
  const char* rest_begin = components[index + 1].data();
  std::string_view reference(param.data(),
                             components[index].data() + components[index].size() - param.data());
  std::string_view rest(rest_begin, param.data() + param.size() - rest_begin);
  return findRecordField(ctx, param, project, variables, reference, rest);
}

}  // namespace marrick::flow
