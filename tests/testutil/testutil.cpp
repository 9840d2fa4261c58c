#include "testutil.h"

#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/log.h"

namespace fs = std::filesystem;

namespace strandel::testing {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "strandel-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Fixtures may hold read-only folders; make them writable so removal works.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

size_t RunOnStack(size_t bytes, const std::function<void()>& fn) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  bytes = (bytes + page - 1) / page * page;
  void* map = ::mmap(nullptr, bytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) throw std::runtime_error("mmap failed");
  auto* base = static_cast<unsigned char*>(map);
  // Stacks grow down on every target of the agent: the guard goes below.
  if (::mprotect(base, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  unsigned char* stack = base + page;
  constexpr unsigned char kUntouched = 0xA5;
  std::memset(stack, kUntouched, bytes);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, bytes);
  struct Call {
    const std::function<void()>* fn;
  } call{&fn};
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<Call*>(arg)->fn)();
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
  ::pthread_join(thread, nullptr);

  size_t untouched = 0;
  while (untouched < bytes && stack[untouched] == kUntouched) ++untouched;
  ::munmap(map, bytes + page);
  return bytes - untouched;
}

std::string TempDir::Join(std::string_view rel) const {
  std::string p = path_;
  if (!rel.empty() && rel.front() != '/') p += '/';
  p += rel;
  return p;
}

std::string TempDir::Write(std::string_view rel, std::string_view content, unsigned mode) const {
  std::string p = Join(rel);
  fs::create_directories(fs::path(p).parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p;
}

std::string TempDir::Read(std::string_view rel) const {
  std::ifstream f(Join(rel), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void TempDir::MakeDir(std::string_view rel) const { fs::create_directories(Join(rel)); }

FakeTools::FakeTools() {
  const char* old = std::getenv("PATH");
  oldPath_ = old != nullptr ? old : "";
  ::setenv("PATH", (dir_.Path() + ":" + oldPath_).c_str(), 1);
}

FakeTools::~FakeTools() { ::setenv("PATH", oldPath_.c_str(), 1); }

void FakeTools::Add(const std::string& name, const std::string& body) {
  dir_.Write(name, "#!/bin/sh\n" + body + "\n", 0755);
}

void FakeTools::AddRecorder(const std::string& name, const std::string& output, int status) {
  std::string body = "echo \"" + name + " $*\" >> '" + CallsLog() + "'\n";
  if (!output.empty()) {
    body += "cat <<'STRANDEL_EOF'\n" + output + "\nSTRANDEL_EOF\n";
  }
  body += "exit " + std::to_string(status);
  Add(name, body);
}

std::vector<std::string> FakeTools::Calls() const {
  std::vector<std::string> out;
  std::ifstream f(CallsLog());
  std::string line;
  while (std::getline(f, line)) out.push_back(line);
  return out;
}

LogCapture::LogCapture() {
  base::SetProcessLogSink([this](std::string_view line) {
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    // Strip "YYYY/MM/DD hh:mm:ss ".
    if (s.size() >= 20 && s[4] == '/' && s[7] == '/' && s[13] == ':') s.erase(0, 20);
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(s));
  });
}

LogCapture::~LogCapture() { base::SetProcessLogSink(nullptr); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::string LogCapture::Text() const {
  std::string s;
  for (const auto& l : Lines()) s += l + "\n";
  return s;
}

bool LogCapture::Contains(std::string_view needle) const { return Text().find(needle) != std::string::npos; }

std::string SampleDir() { return std::string(STRANDEL_SOURCE_DIR) + "/tests/fixtures/samples"; }

double DeadlineScale() {
  static const double kScale = [] {
    const char* env = std::getenv("STRANDEL_TEST_DEADLINE_SCALE");
    if (env == nullptr || *env == '\0') return 1.0;
    char* end = nullptr;
    const double v = std::strtod(env, &end);
    if (end == env || *end != '\0' || !std::isfinite(v) || v < 1.0) return 1.0;
    return v;
  }();
  return kScale;
}

std::chrono::milliseconds Deadline(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(static_cast<double>(limit.count()) * DeadlineScale()));
}

bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + Deadline(limit);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace strandel::testing
