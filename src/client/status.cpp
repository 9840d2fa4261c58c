#include "client/status.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"

namespace strandel::client {
namespace {

int64_t Now() { return certmgr::CertClockNow(); }

int64_t IntOr(const json::Object& o, const char* key, int64_t fallback) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return fallback;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<int64_t>(v->as_uint64());
  if (v->is_double()) return static_cast<int64_t>(v->as_double());
  return fallback;
}

std::string StringOr(const json::Object& o, const char* key, const std::string& fallback = "") {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return fallback;
  return std::string(v->as_string());
}

std::string Ago(int64_t then, int64_t now) {
  const int64_t d = now >= then ? now - then : 0;
  return base::FormatDuration(std::chrono::seconds(d));
}

// Whole days from now until t, rounded down; negative once passed.
int64_t DaysLeft(int64_t notAfter, int64_t now) {
  const int64_t secs = notAfter - now;
  return secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
}

bool ProcessAlive(int64_t pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the status file at path names `pid` as its writer. The file is
// the view of whichever agent wrote it last: one that a second agent took
// over (started with another certificate folder, so not kept out by the
// lock) is that agent's to remove, not ours.
bool WrittenBy(const std::string& path, int64_t pid) {
  auto text = base::ReadWholeFile(path);
  if (!text) return false;
  auto parsed = json::Parse(*text);
  return parsed && parsed->is_object() && IntOr(parsed->as_object(), "pid", 0) == pid;
}

}  // namespace

void StatusBoard::Start(const base::DeviceRoot& root, const std::string& version, const std::string& serial) {
  std::lock_guard lock(mu_);
  path_ = root.Path(kStatusFile);
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(*path_).parent_path(), ignored);
  state_["agent_version"] = version;
  state_["pid"] = static_cast<int64_t>(::getpid());
  state_["serial_number"] = serial;
  state_["started_at"] = Now();
  if (!state_.contains("session_up")) state_["session_up"] = false;
  WriteLocked();
}

void StatusBoard::Stop() {
  std::lock_guard lock(mu_);
  if (path_ && WrittenBy(*path_, ::getpid())) ::unlink(path_->c_str());
  path_.reset();
}

void StatusBoard::SessionUp(const std::string& host) {
  std::lock_guard lock(mu_);
  state_["controller_host"] = host;
  state_["session_up"] = true;
  state_["session_since"] = Now();
  WriteLocked();
}

void StatusBoard::SessionDown(const std::string& error) {
  std::lock_guard lock(mu_);
  state_["session_up"] = false;
  state_["session_since"] = Now();  // down since
  if (!error.empty()) {
    state_["last_error"] = error;
    state_["last_error_at"] = Now();
  }
  WriteLocked();
}

void StatusBoard::SetLastError(const std::string& error) {
  std::lock_guard lock(mu_);
  state_["last_error"] = error;
  state_["last_error_at"] = Now();
  WriteLocked();
}

void StatusBoard::SetCertificate(const std::optional<certmgr::CertInfo>& cert) {
  std::lock_guard lock(mu_);
  if (!cert) {
    state_.erase("certificate");
  } else {
    json::Object c;
    c["subject"] = cert->subject;
    c["issuer"] = cert->issuer;
    c["serial"] = cert->serial;
    c["not_before"] = cert->notBefore;
    c["not_after"] = cert->notAfter;
    if (state_.contains("certificate") && state_["certificate"] == json::Value(c)) return;
    state_["certificate"] = std::move(c);
  }
  WriteLocked();
}

void StatusBoard::SetLastTelemetry(int64_t at) {
  std::lock_guard lock(mu_);
  if (at <= 0 || (state_.contains("last_telemetry_at") && state_["last_telemetry_at"] == json::Value(at)))
    return;
  state_["last_telemetry_at"] = at;
  WriteLocked();
}

void StatusBoard::SetQueues(size_t send, size_t data, size_t capacity) {
  std::lock_guard lock(mu_);
  json::Object q;
  q["send"] = static_cast<uint64_t>(send);
  q["data"] = static_cast<uint64_t>(data);
  q["capacity"] = static_cast<uint64_t>(capacity);
  if (state_.contains("queues") && state_["queues"] == json::Value(q)) return;
  state_["queues"] = std::move(q);
  WriteLocked();
}

bool StatusBoard::Writing() const {
  std::lock_guard lock(mu_);
  return path_.has_value();
}

json::Object StatusBoard::Snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

void StatusBoard::WriteLocked() {
  if (!path_) return;
  state_["updated_at"] = Now();
  // A failed write only costs the operator a fresh view; the agent goes on.
  (void)base::WriteFileAtomic(*path_, json::Write(state_) + "\n", 0644);
}

std::string FormatStatus(const json::Object& s, int64_t now, bool running) {
  std::string out;
  auto line = [&](const char* label, const std::string& value) {
    out += base::Sprintf("%-14s", label) + value + "\n";
  };
  out += "strandel " + StringOr(s, "agent_version", "?") + " (pid " + std::to_string(IntOr(s, "pid", 0)) +
         (running ? ", running" : ", not running: last known state") + ")\n";
  line("Device:", StringOr(s, "serial_number", "-"));
  const std::string host = StringOr(s, "controller_host", "-");
  const bool up = s.contains("session_up") && s.at("session_up").is_bool() && s.at("session_up").as_bool();
  const int64_t since = IntOr(s, "session_since", 0);
  std::string session = up ? "up" : "down";
  if (since > 0) session += " since " + certmgr::FormatUtc(since) + " (" + Ago(since, now) + ")";
  line("Controller:", host);
  line("Session:", session);
  const std::string err = StringOr(s, "last_error");
  const int64_t errAt = IntOr(s, "last_error_at", 0);
  line("Last error:",
       err.empty() ? "none" : err + (errAt > 0 ? " (at " + certmgr::FormatUtc(errAt) + ")" : ""));
  if (const auto* c = s.if_contains("certificate"); c != nullptr && c->is_object()) {
    const auto& cert = c->as_object();
    const int64_t notAfter = IntOr(cert, "not_after", 0);
    const int64_t days = DaysLeft(notAfter, now);
    line("Certificate:", StringOr(cert, "subject", "-"));
    line("  Issuer:", StringOr(cert, "issuer", "-"));
    line("  Serial:", StringOr(cert, "serial", "-"));
    line("  Not after:", certmgr::FormatUtc(notAfter) +
                             (days >= 0 ? " (" + std::to_string(days) + " days left)" : " (expired)"));
  } else {
    line("Certificate:", "none");
  }
  const int64_t tele = IntOr(s, "last_telemetry_at", 0);
  line("Telemetry:",
       tele > 0 ? "last sent " + certmgr::FormatUtc(tele) + " (" + Ago(tele, now) + " ago)" : "none sent");
  if (const auto* q = s.if_contains("queues"); q != nullptr && q->is_object()) {
    const auto& qo = q->as_object();
    line("Queues:",
         base::Sprintf("send %lld, data %lld (of %lld each)", static_cast<long long>(IntOr(qo, "send", 0)),
                       static_cast<long long>(IntOr(qo, "data", 0)),
                       static_cast<long long>(IntOr(qo, "capacity", 0))));
  } else {
    line("Queues:", "-");
  }
  const int64_t updated = IntOr(s, "updated_at", 0);
  if (updated > 0) line("Updated:", certmgr::FormatUtc(updated) + " (" + Ago(updated, now) + " ago)");
  return out;
}

int PrintStatus(const base::DeviceRoot& root, bool asJson) {
  const std::string path = root.Path(kStatusFile);
  auto text = base::ReadWholeFile(path);
  if (!text) {
    std::fprintf(stderr, "strandel is not running (no status in %s)\n", path.c_str());
    return 1;
  }
  auto parsed = json::Parse(*text);
  if (!parsed || !parsed->is_object()) {
    std::fprintf(stderr, "strandel status in %s cannot be read\n", path.c_str());
    return 1;
  }
  json::Object s = parsed->as_object();
  const int64_t now = Now();
  const bool running = ProcessAlive(IntOr(s, "pid", 0));
  std::string out;
  if (asJson) {
    s["running"] = running;
    if (auto* c = s.if_contains("certificate"); c != nullptr && c->is_object()) {
      c->as_object()["days_left"] = DaysLeft(IntOr(c->as_object(), "not_after", 0), now);
    }
    out = json::WriteIndented(s) + "\n";
  } else {
    out = FormatStatus(s, now, running);
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return running ? 0 : 1;
}

}  // namespace strandel::client
