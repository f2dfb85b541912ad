/*
 * Finds a name for the time zone in use and pairs it with the offset and abbreviation that apply
 * at one instant. The name and its source are worked out from the environment lookup and the
 * system's files, and a bad TZ ends the work there. The offset and abbreviation come afterwards
 * from the C library itself, so they are filled in even when no name can be found.
 */
#include "shell/time_zone.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <regex>

namespace marrick::shell {
namespace {

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A POSIX rule: a standard abbreviation (three or more letters, or <...>) and its offset,
// optionally followed by a summer-time part ("CST-8", "EST5EDT,M3.2.0,M11.1.0").
bool IsPosixRule(const std::string& text) {
  // "CST-8" matches as letters, sign and digit; "Asia/Shanghai" does not, because a slash follows
  // the letters where an offset must start.
  static const std::regex kRule(
      R"(^([A-Za-z]{3,}|<[A-Za-z0-9+-]{3,}>)[+-]?\d{1,2}(:\d{2}){0,2}.*$)");
  return std::regex_match(text, kRule);
}

// The zone name of a path into the zone directory ("/usr/share/zoneinfo/Asia/Shanghai").
std::optional<std::string> NameInZoneDirectory(const std::string& path) {
  const std::string marker = "zoneinfo/";
  // The last marker counts, so only what follows the innermost zone directory is kept:
  // ".../zoneinfo/posix/Asia/Shanghai" gives "posix/Asia/Shanghai", then "Asia/Shanghai".
  const size_t at = path.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string name = path.substr(at + marker.size());
  // posix/ and right/ hold the same zones with other leap-second rules.
  for (std::string_view prefix : {"posix/", "right/"}) {
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
  }
  if (name.empty()) return std::nullopt;
  return name;
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

void DescribeAt(TimeZone& zone, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  // POSIX does not require localtime_r to read TZ itself, so the zone is loaded explicitly first.
  tzset();
  std::tm local{};
  localtime_r(&t, &local);
  zone.abbreviation = local.tm_zone != nullptr ? local.tm_zone : "";
  long offset = local.tm_gmtoff;
  const char sign = offset < 0 ? '-' : '+';
  // The sign is already kept, so the division works on a positive number: -12600 seconds gives 3
  // and 30, shown as "-03:30".
  if (offset < 0) offset = -offset;
  zone.offset = fmt::format("{}{:02}:{:02}", sign, offset / 3600, offset % 3600 / 60);
}

}  // namespace

Result<TimeZone> DescribeTimeZone(const EnvLookup& env, std::chrono::system_clock::time_point at) {
  TimeZone zone;
  if (std::optional<std::string> tz = env("TZ")) {
    std::string name = *tz;
    if (name.starts_with(':')) name.erase(0, 1);
    zone.source = "TZ";
    if (name.empty()) {
      zone.name = "UTC";  // an empty TZ is UTC to the C library
    } else {
      const std::string dir = env("TZDIR").value_or("/usr/share/zoneinfo");
      const std::string file = name.starts_with('/') ? name : dir + "/" + name;
      if (!IsFile(file) && !IsPosixRule(name)) {
        return Fail(fmt::format(
            "TZ names no time zone: \"{}\" (no file {}, and not a POSIX rule); local times "
            "would be read as UTC",
            *tz, file));
      }
      // An absolute path outside a zone directory has no shorter name and is shown whole.
      zone.name = name.starts_with('/') ? NameInZoneDirectory(name).value_or(name) : name;
    }
  } else if (IsFile("/etc/localtime")) {
    zone.source = "/etc/localtime";
    char target[4096];
    // readlink adds no terminating zero, so the string is built from the returned length. It
    // returns -1 when the file is not a link, and the name is then sought in /etc/timezone.
    const ssize_t n = readlink("/etc/localtime", target, sizeof target - 1);
    std::optional<std::string> name;
    if (n > 0) name = NameInZoneDirectory(std::string(target, static_cast<size_t>(n)));
    if (!name) {
      const std::string line = FirstLine("/etc/timezone");
      if (!line.empty()) name = line;
    }
    zone.name = name.value_or("(unnamed)");
  } else {
    zone.source = "default";
    zone.name = "UTC";
  }
  DescribeAt(zone, at);
  return zone;
}

std::string ToText(const TimeZone& zone) {
  return fmt::format("{} ({}), now {} {}", zone.name, zone.source, zone.offset, zone.abbreviation);
}

}  // namespace marrick::shell
