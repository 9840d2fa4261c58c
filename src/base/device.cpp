#include "base/device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace strandel::base {
namespace {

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

  std::string tmpl = path + ".tmp.XXXXXX";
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

}  // namespace strandel::base
