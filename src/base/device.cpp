#include "base/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace strandel::base {
namespace {

// WriteFileAtomic's temporary name: the target, this infix, then mkstemp's
// six characters (glibc picks letters and digits, musl letters only).
constexpr std::string_view kTempInfix = ".tmp.";
constexpr size_t kTempRandomChars = 6;

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric);
}

}  // namespace

DeviceRoot::DeviceRoot(std::string root) : root_(root.empty() ? std::string("/") : std::move(root)) {}

DeviceRoot DeviceRoot::FromEnvironment() {
  const char* env = std::getenv("STRANDEL_DEVICE_ROOT");
  return DeviceRoot(env != nullptr && *env != '\0' ? env : "/");
}

std::string DeviceRoot::Path(std::string_view devicePath) const {
  if (root_ == "/") return std::string(devicePath);
  std::string p = root_;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (!devicePath.empty() && devicePath.front() != '/') p.push_back('/');
  p.append(devicePath);
  return p;
}

Result<std::string> DeviceRoot::ReadFile(std::string_view devicePath) const {
  return ReadWholeFile(Path(devicePath));
}

bool DeviceRoot::Exists(std::string_view devicePath) const {
  struct stat st {};
  return ::stat(Path(devicePath).c_str(), &st) == 0;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t newMode) {
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  const mode_t mode = exists ? (old.st_mode & 07777) : newMode;

  std::string tmpl = path + std::string(kTempInfix) + std::string(kTempRandomChars, 'X');
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return SysError("create temporary file for", path, errno);
  auto fail = [&](const char* op) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return SysError(op, tmpl, e);
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail("chown");
  }
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return SysError("close", tmpl, e);
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return SysError("rename", path, e);
  }
  return Ok();
}

std::optional<std::string_view> AtomicWriteTarget(std::string_view name) {
  if (name.size() <= kTempInfix.size() + kTempRandomChars) return std::nullopt;
  const size_t infixAt = name.size() - kTempRandomChars - kTempInfix.size();
  if (name.substr(infixAt, kTempInfix.size()) != kTempInfix) return std::nullopt;
  for (const char c : name.substr(name.size() - kTempRandomChars)) {
    if (!IsAsciiAlnum(c)) return std::nullopt;
  }
  return name.substr(0, infixAt);
}

std::vector<std::string> RemoveStaleTempFiles(const std::string& dir,
                                              const std::function<bool(std::string_view target)>& ours) {
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  // Removing while reading may make readdir skip or repeat names; collect
  // first.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    const auto target = AtomicWriteTarget(name);
    if (target && ours(*target)) names.emplace_back(name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    const std::string path = dir + (dir.empty() || dir.back() != '/' ? "/" : "") + name;
    struct stat st {};
    // A link is not followed and a folder is not ours: mkstemp makes
    // regular files only.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) == 0) removed.push_back(path);
  }
  return removed;
}

FolderLock::~FolderLock() {
  if (fd_ >= 0) ::close(fd_);
}

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<std::optional<FolderLock>> FolderLock::TryLock(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<FolderLock>(FolderLock(fd));
    const int e = errno;
    if (e == EINTR) continue;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<FolderLock>();
    return SysError("lock", dir, e);
  }
}

}  // namespace strandel::base
