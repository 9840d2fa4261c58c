#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

namespace strandel::base {
namespace {

std::string VSprintf(const char* fmt, va_list ap) {
  char buf[512];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, ap);
  out.resize(static_cast<size_t>(n));
  return out;
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

Logger::Sink FdSink(int fd) {
  return [fd](std::string_view line) { WriteAll(fd, line); };
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  return s;
}

Logger::Logger(int fd, std::string prefix, bool timestamp)
    : sink_(FdSink(fd)), prefix_(std::move(prefix)), timestamp_(timestamp) {}

Logger::Logger(Sink sink, std::string prefix, bool timestamp)
    : sink_(std::move(sink)), prefix_(std::move(prefix)), timestamp_(timestamp) {}

Logger Logger::Discarding() { return Logger(DiscardTag{}); }

void Logger::Print(std::string_view message) {
  if (discard_) return;
  std::string line;
  line.reserve(prefix_.size() + message.size() + 24);
  if (timestamp_) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    line.append(buf, n);
  }
  line.append(prefix_);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  sink_(line);
}

void Logger::Printf(const char* fmt, ...) {
  if (discard_) return;
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  Print(s);
}

namespace {
Logger::Sink& ProcessSink() {
  static Logger::Sink sink;
  return sink;
}
// Threads still logging while a test swaps the sink must see either the old
// or the new one, never a half-assigned function.
std::mutex& ProcessSinkMutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

Logger& Log() {
  // The sink indirection lets tests capture the process-wide lines.
  static Logger logger(
      [](std::string_view line) {
        std::lock_guard lock(ProcessSinkMutex());
        if (ProcessSink()) {
          ProcessSink()(line);
        } else {
          WriteAll(2, line);
        }
      },
      "", true);
  return logger;
}

void SetProcessLogSink(Logger::Sink sink) {
  {
    std::lock_guard lock(ProcessSinkMutex());
    std::swap(ProcessSink(), sink);
  }
  // The previous sink (now in `sink`) is destroyed outside the lock.
}

Logger MakeClientLogger(const std::string& serial) { return Logger(1, "[" + serial + "] ", false); }

}  // namespace strandel::base
