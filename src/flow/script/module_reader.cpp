/*
 * Turns a module id into the text of one file: it resolves the id to path parts, tries candidate
 * names built from them, and reads the first that is a regular file. Opening walks down from the
 * root's descriptor one directory at a time, so links are refused part by part. The type check,
 * the size check and the read share one open descriptor, so they concern the same file. Failures
 * come back as errors that name the id.
 */
#include "flow/script/module_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace marrick::flow::script {
namespace {

// A module larger than this is refused before it is read; the heap limit would refuse
// its text anyway.
constexpr off_t kMaxModuleBytes = off_t{16} << 20;

// Owns one descriptor, so the early returns below need no cleanup; -1 means none.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The old descriptor passes to `other` and is closed with it: in OpenBeneath, `next` closes the
  // parent directory at the end of each turn.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // With `<=`, a final slash yields an empty last part ("a/" gives "a" and ""), and an empty path
  // yields one empty part. The parts are views into `path`, which must outlive them.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string Join(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Opens `path` (relative, normalised) below the directory `root` without following any
// symbolic link; -1 with errno set on failure (ELOOP for a link).
int OpenBeneath(int root, const std::string& path) {
  auto parts = Split(path);
  Fd dir(dup(root));
  if (dir.get() < 0) return -1;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    Fd next(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link to a directory fails as "not a directory": report it as the link it is.
      struct stat st;
      if (errno == ENOTDIR && fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        // ReadModule skips ENOTDIR as "no such candidate" but stops at ELOOP, so this decides
        // which error the script sees.
        errno = ELOOP;
      }
      return -1;
    }
    dir = std::move(next);
  }
  std::string name(parts.back());
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before ReadModule can
  // see that it is not a regular file.
  return openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

Result<std::string> ReadAll(int fd, std::string_view id) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    return Fail(fmt::format("Cannot load module '{}': {}", id, std::strerror(errno)));
  if (st.st_size > kMaxModuleBytes) {
    return Fail(fmt::format("Cannot load module '{}': the file is larger than {} bytes", id,
                            kMaxModuleBytes));
  }
  // The size from fstat bounds the read: bytes appended later are ignored, and a file that shrank
  // ends the loop early and is trimmed below.
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = read(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(fmt::format("Cannot load module '{}': {}", id, std::strerror(errno)));
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  text.resize(done);
  return text;
}

}  // namespace

Result<ModuleFile> ReadModule(std::string_view modules_dir, std::string_view dir,
                              std::string_view id) {
  if (id.empty() || id.find('\0') != std::string_view::npos) {
    return Fail(fmt::format("Cannot find module '{}'", id));
  }
  if (modules_dir.empty()) {
    return Fail(fmt::format("Cannot find module '{}': no modules directory is configured", id));
  }
  if (id.front() == '/') {
    return Fail(fmt::format("Cannot load module '{}': absolute paths are not allowed", id));
  }

  bool relative = id == "." || id == ".." || id.starts_with("./") || id.starts_with("../");
  std::vector<std::string_view> path;
  // From `dir` "a/b", the id "../c" starts as a, b, drops b and adds c, giving "a/c"; the id "c"
  // gives just "c".
  if (relative && !dir.empty()) path = Split(dir);
  for (auto part : Split(id)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (path.empty()) {
        return Fail(
            fmt::format("Cannot load module '{}': the path leaves the modules directory", id));
      }
      path.pop_back();
      continue;
    }
    path.push_back(part);
  }
  if (path.empty()) return Fail(fmt::format("Cannot find module '{}'", id));

  // No O_NOFOLLOW here: the configured directory itself may be a link, only those below it are
  // refused.
  Fd root(open(std::string(modules_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) {
    return Fail(fmt::format("Cannot find module '{}': modules directory {}: {}", id, modules_dir,
                            std::strerror(errno)));
  }
  std::string base = Join(path);
  for (const std::string& candidate : {base, base + ".js", base + ".json", base + "/index.js"}) {
    Fd file(OpenBeneath(root.get(), candidate));
    if (file.get() < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      if (errno == ELOOP) {
        return Fail(fmt::format("Cannot load module '{}': symbolic links are not followed", id));
      }
      return Fail(fmt::format("Cannot load module '{}': {}", id, std::strerror(errno)));
    }
    struct stat st;
    // A directory opens without error too; skipping it lets "x" go on to "x/index.js".
    if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto source = ReadAll(file.get(), id);
    if (!source) return Fail(source.error());
    return ModuleFile{candidate, std::move(*source)};
  }
  return Fail(fmt::format("Cannot find module '{}'", id));
}

}  // namespace marrick::flow::script
