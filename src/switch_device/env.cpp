#include "switch_device/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/text.h"

namespace strandel::switch_device {

SwitchEnv SwitchEnv::FromEnvironment() {
  return SwitchEnv{base::DeviceRoot::FromEnvironment(), base::ProcessRunner()};
}

bool HasDeviceCollectors(const SwitchEnv& env) { return env.root.Exists("/etc/board.json"); }

namespace switchio {

std::optional<Text> RunTool(const SwitchEnv& env, std::vector<std::string> argv, size_t cap) {
  base::Command cmd;
  cmd.argv = std::move(argv);
  cmd.outputCap = cap;
  cmd.stop = env.stop;
  base::ProcessResult r = env.runner.Run(cmd);
  if (!r.Success()) return std::nullopt;
  return Text{std::move(r.out), r.outDropped > 0};
}

std::optional<Text> ReadDeviceFile(const SwitchEnv& env, std::string_view devicePath, size_t cap) {
  const std::string path = env.root.Path(devicePath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Text t;
  char buf[4096];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    const size_t got = static_cast<size_t>(n);
    const size_t room = cap - t.data.size();
    if (got > room) {
      t.data.append(buf, room);
      t.truncated = true;
      break;
    }
    t.data.append(buf, got);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  return t;
}

std::optional<std::string> ReadTrimmed(const SwitchEnv& env, std::string_view devicePath, size_t cap) {
  auto t = ReadDeviceFile(env, devicePath, cap);
  if (!t || t->truncated) return std::nullopt;
  return base::TrimSpace(t->data);
}

std::optional<std::vector<std::string>> ListDir(const SwitchEnv& env, std::string_view devicePath) {
  const std::string path = env.root.Path(devicePath);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

std::string_view DropPartialLine(std::string_view text) {
  const size_t nl = text.rfind('\n');
  return nl == std::string_view::npos ? std::string_view() : text.substr(0, nl + 1);
}

std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (negative) return v;
  if (v == kMin) return std::nullopt;
  return -v;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

const json::Object* ObjectMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}

const json::Array* ArrayMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  return v != nullptr && v->is_array() ? &v->get_array() : nullptr;
}

std::string StringMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string().data(), v->get_string().size());
}

std::optional<bool> BoolMember(const json::Object& obj, std::string_view key) {
  const json::Value* v = json::Find(obj, key);
  if (v == nullptr || !v->is_bool()) return std::nullopt;
  return v->get_bool();
}

int64_t Int64Member(const json::Object& obj, std::string_view key) {
  int64_t out = 0;
  if (!json::ReadInt64(json::Find(obj, key), key, out).ok()) return 0;
  return out;
}

}  // namespace switchio
}  // namespace strandel::switch_device
