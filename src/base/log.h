#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace strandel::base {

// printf-style formatting into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A line logger. Each line is assembled first and handed to the sink in one
// call under a lock, so lines from several threads never interleave.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to a file descriptor (1 or 2). With timestamp, every line starts
  // with the local time as "YYYY/MM/DD hh:mm:ss ", then the prefix.
  Logger(int fd, std::string prefix, bool timestamp);
  // Hands each finished line (newline included) to sink; for tests.
  Logger(Sink sink, std::string prefix, bool timestamp);
  // Drops every line before it is formatted (a fleet's quiet devices log
  // nowhere, and formatting lines only to throw them away costs the fleet
  // more than any of its devices' real work).
  static Logger Discarding();

  void Print(std::string_view message);
  void Printf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

 private:
  struct DiscardTag {};
  explicit Logger(DiscardTag) : timestamp_(false), discard_(true) {}

  Sink sink_;
  std::string prefix_;
  bool timestamp_;
  bool discard_ = false;
  std::mutex mu_;
};

// The process-wide logger: standard error with the local time stamp.
Logger& Log();
// Replaces the process-wide logger's sink (tests); an empty sink restores stderr.
void SetProcessLogSink(Logger::Sink sink);

// The client logger: standard output, prefix "[serial] ", no time stamp.
Logger MakeClientLogger(const std::string& serial);

}  // namespace strandel::base
