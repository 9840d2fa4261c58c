#pragma once

// Helpers shared by the unit and integration tests.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace strandel::testing {

// A temporary directory removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Joins a relative name to the directory.
  std::string Join(std::string_view rel) const;
  // Writes a file (creating parent folders) and returns its path.
  std::string Write(std::string_view rel, std::string_view content, unsigned mode = 0644) const;
  std::string Read(std::string_view rel) const;
  void MakeDir(std::string_view rel) const;

 private:
  std::string path_;
};

// Puts a folder of fake tools first on PATH for the life of the object.
// Each tool is a small shell script; Record() scripts append their argv to
// a log file so tests can compare invocations.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();

  const std::string& Dir() const { return dir_.Path(); }
  // Installs a tool with the given script body (after the #!/bin/sh line).
  void Add(const std::string& name, const std::string& body);
  // Installs a tool that records "name arg1 arg2 ..." (one line per call,
  // arguments separated by blanks) to calls.log and prints `output`.
  void AddRecorder(const std::string& name, const std::string& output = "", int status = 0);
  // The recorded calls, one line each.
  std::vector<std::string> Calls() const;
  std::string CallsLog() const { return dir_.Join("calls.log"); }

 private:
  TempDir dir_;
  std::string oldPath_;
};

// Captures the process-wide logger's lines while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> Lines() const;  // without time stamps and newlines
  std::string Text() const;
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs fn on a new thread whose stack is `bytes` long (rounded up to whole
// pages), with an inaccessible page below it so that an overflow ends the
// test program with SIGSEGV instead of corrupting memory. Returns the most
// stack the thread used, its thread descriptor and TLS included, which the C
// library keeps at the top of a thread's stack.
size_t RunOnStack(size_t bytes, const std::function<void()>& fn);

// Path of the shared sample folder (captured real peer outputs).
std::string SampleDir();

// The factor in STRANDEL_TEST_DEADLINE_SCALE (>= 1; 1 when unset or not a
// number). Sanitizer runs set it: instrumented code runs several times
// slower on a loaded machine, and a test that gave up waiting for that
// reason has found nothing.
double DeadlineScale();

// A test's own limit on how long it waits for something, stretched by
// DeadlineScale(). Only for the test's patience, never for a timing the
// code under test must keep.
std::chrono::milliseconds Deadline(std::chrono::milliseconds limit);

// Polls `done` every 10 ms until it returns true (then true) or until
// Deadline(limit) has passed (then false).
bool WaitUntil(std::chrono::milliseconds limit, const std::function<bool()>& done);

}  // namespace strandel::testing
