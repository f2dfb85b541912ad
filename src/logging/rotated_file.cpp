/*
 * Appends log lines to a file named after the current local period and clears away old files on a
 * second thread. WriteLine holds write_mutex_ throughout, compares the period name and size with
 * the open file, and calls SwitchFile when either asks for a new one. SwitchFile repoints the
 * link, then sets a flag that wakes PurgeLoop. The flags and current path shared with that thread
 * are guarded by purge_mutex_, which a switch takes while holding write_mutex_; purge code must
 * therefore never wait for write_mutex_ with purge_mutex_ held.
 */
#include "logging/rotated_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace marrick::logging {

namespace {

using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_seconds;

std::string ErrnoText(int error) {
  return std::strerror(error);
}

// Everything up to and including the last "/", or "" when there is none.
std::string_view DirPrefix(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

// Creates dir and its missing parents with permissions 0755.
Status MakeDirectories(const std::string& dir) {
  // For "/var/log" the parts are "/var" and "/var/log"; starting at index 1 keeps the leading
  // slash from yielding an empty first part.
  for (size_t end = dir.find('/', 1);; end = dir.find('/', end + 1)) {
    const std::string part = dir.substr(0, end);
    if (!part.empty() && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(fmt::format("failed to create directory {}: {}", dir, ErrnoText(errno)));
    }
    if (end == std::string::npos) return {};
  }
}

// Name order in which a run of digits counts by its value, so that generation 10 follows 9.
// Period names have fixed width, so between periods this is plain name order.
bool NaturalLess(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      size_t ei = i, ej = j;
      while (ei < a.size() && digit(a[ei])) ++ei;
      while (ej < b.size() && digit(b[ej])) ++ej;
      std::string_view da = a.substr(i, ei - i), db = b.substr(j, ej - j);
      // With leading zeros gone the longer run is the larger number, so "9" sorts before "10" and
      // no run is too long to compare. For an all-zero run npos is cut to the run's length, which
      // leaves it empty and lowest.
      da.remove_prefix(std::min(da.find_first_not_of('0'), da.size()));
      db.remove_prefix(std::min(db.find_first_not_of('0'), db.size()));
      if (da.size() != db.size()) return da.size() < db.size();
      if (da != db) return da < db;
      i = ei, j = ej;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i, ++j;
  }
  return a.size() - i < b.size() - j;
}

Clock::time_point ModifiedAt(const struct stat& st) {
  return Clock::time_point(std::chrono::duration_cast<Clock::time_point::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Result<std::shared_ptr<RotatedFile>> RotatedFile::New(RotationOptions options, const Clock& clock) {
  if (options.link_name.empty()) return Fail("log file name is empty");
  if (options.max_age.count() > 0 && options.rotation_count > 0) {
    return Fail("options MaxAge and RotationCount cannot be both set");
  }
  // Purge relies on one limit being set: with both at 0 it would delete every matching file except
  // the current one.
  if (options.max_age.count() == 0 && options.rotation_count == 0) {
    options.max_age = days(7);
  }
  return std::shared_ptr<RotatedFile>(new RotatedFile(std::move(options), clock));
}

// purger_ is the last member of the class, so the mutex, the condition variable and the flags
// exist before the thread starts using them. The clock is kept by reference and must outlive this
// object.
RotatedFile::RotatedFile(RotationOptions options, const Clock& clock)
    : options_(std::move(options)), clock_(clock), purger_([this] { PurgeLoop(); }) {}

RotatedFile::~RotatedFile() {
  Stop();
  if (fd_ >= 0) close(fd_);
}

std::string RotatedFile::PeriodName(Clock::time_point t) const {
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::floor<seconds>(t));
  struct tm local {};
  localtime_r(&now, &local);
  // The local wall-clock reading as if it were UTC, so that periods align with local
  // midnight and full hours whatever the zone's offset.
  const std::chrono::year_month_day date{std::chrono::year(local.tm_year + 1900),
                                         std::chrono::month(local.tm_mon + 1),
                                         std::chrono::day(local.tm_mday)};
  sys_seconds wall = std::chrono::sys_days(date) +
                     seconds(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
  if (options_.rotation_time.count() > 0) {
    // With 60 minutes, 08:47:10 leaves a rest of 2830 seconds and becomes 08:00:00. Counting
    // starts at 1970-01-01 00:00 on the wall clock, so a period of 5 hours begins at different
    // hours from day to day.
    const int64_t period = seconds(options_.rotation_time).count();
    int64_t count = wall.time_since_epoch().count();
    int64_t rest = count % period;
    // Before 1970 the remainder is negative; adding a period keeps the rounding downwards.
    if (rest < 0) rest += period;
    wall = sys_seconds(seconds(count - rest));
  }
  const auto day_start = std::chrono::floor<days>(wall);
  const std::chrono::year_month_day start_date{day_start};
  const std::chrono::hh_mm_ss time{wall - day_start};
  return fmt::format("{}.{:04}{:02}{:02}{:02}{:02}", options_.link_name,
                     static_cast<int>(start_date.year()), static_cast<unsigned>(start_date.month()),
                     static_cast<unsigned>(start_date.day()), time.hours().count(),
                     time.minutes().count());
}

void RotatedFile::Write(std::string_view line) {
  if (auto s = WriteLine(line); !s) ReportWriteFailure(s.error().text());
}

Status RotatedFile::WriteLine(std::string_view line) {
  std::lock_guard lock(write_mutex_);
  const std::string period = PeriodName(clock_.Now());
  // Checked before the write, so a line is never split between files and a file may pass the limit
  // by its last line: with a limit of 100, a file at 99 still takes a line of 50.
  const bool full = options_.rotation_size > 0 && size_ >= options_.rotation_size;
  if (fd_ < 0 || period != period_ || full) {
    if (auto s = SwitchFile(period); !s) return s;
  }
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fmt::format("write {}: {}", path_, ErrnoText(errno)));
    }
    size_ += n;
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status RotatedFile::SwitchFile(const std::string& period) {
  // Only a full file of the same period moves to the next generation. A first open or a new period
  // takes the plain name and appends if that file already exists.
  int generation = fd_ >= 0 && period == period_ ? generation_ + 1 : 0;
  std::string path = period;
  if (generation > 0) {
    // Generations left by an earlier run are passed over: with ".1" and ".2" present, ".3" is
    // opened.
    for (;; ++generation) {
      path = fmt::format("{}.{}", period, generation);
      struct stat st {};
      if (stat(path.c_str(), &st) != 0) break;
    }
  }
  std::string dir(DirPrefix(path));
  if (dir.size() > 1) dir.pop_back();
  if (auto s = MakeDirectories(dir); !s) return s;
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(fmt::format("failed to open file {}: {}", path, ErrnoText(errno)));
  struct stat st {};
  const int64_t size = fstat(fd, &st) == 0 ? st.st_size : 0;

  // No member changes until the new file is open, so after a failed switch the old one stays in
  // place and the next write tries again.
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
  period_ = period;
  generation_ = generation;
  path_ = path;
  size_ = size;
  PointLink(path);
  {
    std::lock_guard lock(purge_mutex_);
    purge_requested_ = true;
    current_ = path;
  }
  purge_cv_.notify_all();
  return {};
}

void RotatedFile::PointLink(const std::string& file) {
  const std::string& link = options_.link_name;
  // Relative to the link's directory when both lie there, so the set can be moved whole.
  const std::string target =
      DirPrefix(file) == DirPrefix(link) ? file.substr(DirPrefix(file).size()) : file;
  // A new link under a temporary name, renamed over the old one: the link never vanishes.
  const std::string temporary = link + "_symlink";
  unlink(temporary.c_str());
  if (symlink(target.c_str(), temporary.c_str()) != 0 ||
      rename(temporary.c_str(), link.c_str()) != 0) {
    fmt::print(stderr, "failed to point link {} at {}: {}\n", link, target, ErrnoText(errno));
    fflush(stderr);
    unlink(temporary.c_str());
  }
}

void RotatedFile::PurgeLoop() {
  std::unique_lock lock(purge_mutex_);
  for (;;) {
    purge_cv_.wait(lock, [&] { return stopping_ || purge_requested_; });
    if (stopping_) break;
    // Cleared before the purge runs, so a switch that happens meanwhile requests another pass.
    purge_requested_ = false;
    purging_ = true;
    // Purge takes this mutex itself, and SwitchFile needs it while a log write waits.
    lock.unlock();
    Purge();
    lock.lock();
    purging_ = false;
    purge_cv_.notify_all();
  }
}

void RotatedFile::Purge() {
  const std::string dir_prefix(DirPrefix(options_.link_name));
  const std::string prefix = options_.link_name.substr(dir_prefix.size()) + ".";
  const std::string dir = dir_prefix.empty() ? "." : dir_prefix;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    fmt::print(stderr, "failed to list old log files in {}: {}\n", dir, ErrnoText(errno));
    fflush(stderr);
    return;
  }
  const Clock::time_point cutoff = clock_.Now() - options_.max_age;
  std::vector<std::string> doomed;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.ends_with("_lock") || name.ends_with("_symlink")) {
      continue;
    }
    const std::string path = dir_prefix + std::string(name);
    struct stat st {
    }, lst{};
    // stat gives the age of a link's target, lstat tells whether the entry is a link; an entry
    // that vanished or a link pointing nowhere is skipped.
    if (stat(path.c_str(), &st) != 0 || lstat(path.c_str(), &lst) != 0) continue;
    if (options_.max_age.count() > 0 && ModifiedAt(st) > cutoff) continue;
    if (options_.rotation_count > 0 && S_ISLNK(lst.st_mode)) continue;
    doomed.push_back(path);
  }
  closedir(listing);

  if (options_.rotation_count > 0) {
    // The early return keeps the unsigned subtraction below from wrapping. With 5 files and a
    // count of 3, the sort puts the oldest first and the resize leaves 2 to delete.
    if (doomed.size() <= options_.rotation_count) return;
    std::sort(doomed.begin(), doomed.end(),
              [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
    doomed.resize(doomed.size() - options_.rotation_count);
  }
  for (const std::string& path : doomed) {
    // The file being written is never deleted, whatever its name or age says.
    std::unique_lock lock(purge_mutex_);
    if (path == current_) continue;
    lock.unlock();
    unlink(path.c_str());
  }
}

void RotatedFile::Stop() {
  std::thread purger;
  {
    std::lock_guard lock(purge_mutex_);
    stopping_ = true;
    // Taken out under the lock, so that a second call finds an empty thread and joins nothing. The
    // join itself waits outside, because PurgeLoop needs the mutex to see stopping_.
    purger = std::move(purger_);
  }
  purge_cv_.notify_all();
  if (purger.joinable()) purger.join();
}

void RotatedFile::WaitPurged() {
  std::unique_lock lock(purge_mutex_);
  // After a stop a pending request is never cleared, so stopping_ must end the wait too.
  purge_cv_.wait(lock, [&] { return stopping_ || (!purge_requested_ && !purging_); });
}

std::string RotatedFile::CurrentFile() const {
  std::lock_guard lock(write_mutex_);
  return path_;
}

}  // namespace marrick::logging
