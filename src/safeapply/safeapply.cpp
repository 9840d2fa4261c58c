#include "safeapply/safeapply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/sync.h"
#include "base/testing_time.h"

namespace strandel::safeapply {
namespace {

using base::Error;
using base::Result;
using base::Status;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kPackages[] = {"network", "lockwick", "lockwickd", "poe"};
constexpr std::string_view kReloads[] = {"network", "lldpd", "lockwick", "lockwickd", "poe"};

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(base::ScaledDelay(d));
}

std::string ConfigPath(std::string_view package) { return "/etc/config/" + std::string(package); }

Status MakeParent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return base::Ok();
  const std::string dir = path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return base::Ok();
  if (Status st2 = MakeParent(dir); !st2) return st2;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("mkdir " + dir + ": " + std::strerror(errno));
  }
  return base::Ok();
}

Status WriteRecord(const base::DeviceRoot& root, std::string_view devicePath, const std::string& data) {
  const std::string path = root.Path(devicePath);
  if (Status st = MakeParent(path); !st) return st;
  // The snapshots may hold RADIUS secrets: readable by root only.
  return base::WriteFileAtomic(path, data, 0600);
}

Status RemoveRecord(const base::DeviceRoot& root, std::string_view devicePath) {
  const std::string path = root.Path(devicePath);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Error("remove " + path + ": " + std::strerror(errno));
  }
  return base::Ok();
}

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

json::Array StringArray(const std::vector<std::string>& list) {
  json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

Status ReadKnownList(const json::Object& o, std::string_view field, bool (*known)(std::string_view),
                     std::vector<std::string>& out) {
  if (Status st = json::ReadStringList(json::Find(o, field), field, out); !st) return st;
  for (const auto& s : out) {
    if (!known(s)) return Error(std::string(field) + ": unknown name " + base::Quote(s));
  }
  return base::Ok();
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

bool KnownPackage(std::string_view name) {
  return std::find(std::begin(kPackages), std::end(kPackages), name) != std::end(kPackages);
}

bool KnownReload(std::string_view name) {
  return std::find(std::begin(kReloads), std::end(kReloads), name) != std::end(kReloads);
}

std::vector<std::string> ReloadsOf(std::string_view package) {
  // A network reload also restarts lldpd, which otherwise keeps announcing
  // the management address of the configuration it started with.
  if (package == "network") return {"network", "lldpd"};
  if (KnownPackage(package) && KnownReload(package)) return {std::string(package)};
  return {};
}

std::vector<std::string> ReloadCommand(const base::DeviceRoot& root, std::string_view reload) {
  if (reload == "network") return {"ubus", "call", "network", "reload"};
  if (reload == "poe") return {"ubus", "call", "poe", "reload", "{}"};
  return {root.Path("/etc/init.d/" + std::string(reload)), "reload"};
}

std::vector<std::string> Pending::Packages() const {
  std::vector<std::string> out;
  for (const auto& s : snapshots) out.push_back(s.package);
  return out;
}

std::string EncodePending(const Pending& p) {
  json::Object o;
  o["source"] = p.source;
  o["applied"] = p.applied;
  o["created_at_ms"] = p.createdAtMs;
  o["applied_at_ms"] = p.appliedAtMs;
  o["window_ms"] = p.windowMs;
  json::Array snaps;
  for (const auto& s : p.snapshots) {
    json::Object so;
    so["package"] = s.package;
    so["existed"] = s.existed;
    so["content"] = s.content;
    snaps.emplace_back(std::move(so));
  }
  o["snapshots"] = std::move(snaps);
  o["reloads"] = StringArray(p.reloads);
  return json::Write(o);
}

Result<Pending> DecodePending(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return Error("record is not an object");
  const json::Object& o = v->get_object();
  Pending p;
  Status st = json::ReadString(json::Find(o, "source"), "source", p.source);
  if (st) st = json::ReadBool(json::Find(o, "applied"), "applied", p.applied);
  if (st) st = json::ReadInt64(json::Find(o, "created_at_ms"), "created_at_ms", p.createdAtMs);
  if (st) st = json::ReadInt64(json::Find(o, "applied_at_ms"), "applied_at_ms", p.appliedAtMs);
  if (st) st = json::ReadInt64(json::Find(o, "window_ms"), "window_ms", p.windowMs);
  if (st) st = ReadKnownList(o, "reloads", KnownReload, p.reloads);
  const json::Array* snaps = nullptr;
  if (st) st = json::ReadArray(json::Find(o, "snapshots"), "snapshots", snaps);
  if (!st) return st.error();
  if (snaps == nullptr || snaps->empty()) return Error("record holds no snapshot");
  for (const json::Value& sv : *snaps) {
    if (!sv.is_object()) return Error("snapshots: not an object");
    PackageSnapshot s;
    const json::Object& so = sv.get_object();
    st = json::ReadString(json::Find(so, "package"), "package", s.package);
    if (st) st = json::ReadBool(json::Find(so, "existed"), "existed", s.existed);
    if (st) st = json::ReadString(json::Find(so, "content"), "content", s.content);
    if (!st) return st.error();
    if (!KnownPackage(s.package)) return Error("snapshots: unknown package " + base::Quote(s.package));
    if (Contains(p.Packages(), s.package)) return Error("snapshots: package " + s.package + " twice");
    p.snapshots.push_back(std::move(s));
  }
  if (p.windowMs < 0 || p.createdAtMs <= 0) return Error("record has no valid times");
  return p;
}

std::string EncodeReport(const Report& r) {
  json::Object o;
  o["rolled_back_at_ms"] = r.rolledBackAtMs;
  o["source"] = r.source;
  o["packages"] = StringArray(r.packages);
  o["reason"] = r.reason;
  return json::Write(o);
}

namespace {

Result<Report> ReportFrom(const json::Value& v) {
  if (!v.is_object()) return Error("report is not an object");
  const json::Object& o = v.get_object();
  Report r;
  Status st = json::ReadInt64(json::Find(o, "rolled_back_at_ms"), "rolled_back_at_ms", r.rolledBackAtMs);
  if (st) st = json::ReadString(json::Find(o, "source"), "source", r.source);
  if (st) st = ReadKnownList(o, "packages", KnownPackage, r.packages);
  if (st) st = json::ReadString(json::Find(o, "reason"), "reason", r.reason);
  if (!st) return st.error();
  return r;
}

}  // namespace

Result<Report> DecodeReport(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return v.error();
  return ReportFrom(*v);
}

std::string EncodeReports(const std::vector<Report>& reports) {
  if (reports.size() == 1) return EncodeReport(reports.front());
  std::string out = "[";
  for (size_t i = 0; i < reports.size(); ++i) {
    if (i > 0) out += ",";
    out += EncodeReport(reports[i]);
  }
  return out + "]";
}

Result<std::vector<Report>> DecodeReports(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  if (!v) return v.error();
  std::vector<Report> out;
  if (!v->is_array()) {
    Result<Report> r = ReportFrom(*v);
    if (!r) return r.error();
    out.push_back(std::move(*r));
    return out;
  }
  for (const json::Value& item : v->get_array()) {
    Result<Report> r = ReportFrom(item);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

Timing Timing::Default() {
  Timing t;
  t.window = Scaled(t.window);
  t.settle = Scaled(t.settle);
  t.idleCheck = Scaled(t.idleCheck);
  return t;
}

Guard::Guard(base::DeviceRoot root, const base::ProcessRunner& runner, base::Logger& log, Timing timing)
    : root_(std::move(root)), runner_(runner), log_(log), timing_(timing) {}

std::optional<Pending> Guard::LoadPending() {
  if (!root_.Exists(kPendingPath)) return std::nullopt;
  Result<std::string> text = root_.ReadFile(kPendingPath);
  Result<Pending> p = text ? DecodePending(*text) : Result<Pending>(text.error());
  if (!p) {
    // A record that cannot be trusted cannot be restored from either; keeping
    // it would only block every later apply.
    log_.Printf("⚠️  Ignoring unreadable rollback record %s: %s", std::string(kPendingPath).c_str(),
                p.error().Message().c_str());
    (void)RemoveRecord(root_, kPendingPath);
    return std::nullopt;
  }
  return std::move(*p);
}

base::Status Guard::Begin(const std::vector<std::string>& packages, std::string_view source) {
  std::lock_guard lock(mu_);
  Pending p;
  if (own_) {
    p = *own_;
  } else if (std::optional<Pending> old = LoadPending()) {
    p = std::move(*old);
  }
  if (p.snapshots.empty()) p.createdAtMs = WallMs();
  for (const auto& pkg : packages) {
    if (!KnownPackage(pkg)) return Error("no snapshot for package " + base::Quote(pkg));
    if (Contains(p.Packages(), pkg)) continue;
    PackageSnapshot s;
    s.package = pkg;
    s.existed = root_.Exists(ConfigPath(pkg));
    if (s.existed) {
      Result<std::string> content = root_.ReadFile(ConfigPath(pkg));
      if (!content) return Error::Wrap("snapshot " + pkg, content.error());
      s.content = std::move(*content);
    }
    p.snapshots.push_back(std::move(s));
  }
  if (p.snapshots.empty()) return base::Ok();
  // Named before anything is committed: whatever point the apply reaches
  // before a crash, the rollback puts the restored files into effect.
  for (const std::string& pkg : p.Packages()) {
    for (std::string& r : ReloadsOf(pkg)) {
      if (!Contains(p.reloads, r)) p.reloads.push_back(std::move(r));
    }
  }
  if (!p.source.empty() && p.source != source) {
    p.source += "+" + std::string(source);
  } else {
    p.source = std::string(source);
  }
  p.applied = false;
  p.windowMs = timing_.window.count();
  if (Status st = WriteRecord(root_, kPendingPath, EncodePending(p)); !st) {
    return Error::Wrap("write rollback record", st.error());
  }
  own_ = std::move(p);
  unsaved_ = false;
  applyingHere_ = true;
  return base::Ok();
}

void Guard::Applied(const std::vector<std::string>& reloads) {
  {
    std::lock_guard lock(mu_);
    applyingHere_ = false;
    if (!own_) return;
    for (const auto& r : reloads) {
      if (KnownReload(r) && !Contains(own_->reloads, r)) own_->reloads.push_back(r);
    }
    own_->applied = true;
    own_->appliedAtMs = WallMs();
    own_->windowMs = timing_.window.count();
    appliedHereSteady_ = SteadyClock::now();
    if (Status st = WriteRecord(root_, kPendingPath, EncodePending(*own_)); !st) {
      log_.Printf("❌ Failed to update rollback record: %s", st.error().Message().c_str());
      unsaved_ = true;
    } else {
      unsaved_ = false;
    }
  }
  Wake();
}

void Guard::Reached() {
  {
    std::lock_guard lock(reachMu_);
    reachedSteadyNs_ = SteadyClock::now().time_since_epoch().count();
  }
  Wake();
}

void Guard::Wake() { waker_.Notify(); }

bool Guard::HasPending() {
  std::lock_guard lock(mu_);
  return own_.has_value() || root_.Exists(kPendingPath);
}

bool Guard::Settled() { return restoreFailed_ || (!own_ && !root_.Exists(kPendingPath)); }

SteadyClock::time_point Guard::Check() {
  SteadyClock::time_point next;
  bool rolledBack = false;
  {
    std::lock_guard lock(mu_);
    rolledBack = Check(next);
  }
  if (rolledBack) {
    // Called under its own lock, so a listener that was just removed is
    // never called afterwards (its owner may be gone).
    std::lock_guard lock(listenerMu_);
    if (listener_) listener_();
  }
  return next;
}

bool Guard::Check(SteadyClock::time_point& next) {
  const auto now = SteadyClock::now();
  const auto idle = now + timing_.idleCheck;
  next = idle;
  if (restoreFailed_) return false;
  if (confirmedHere_) {
    // Confirmed already; only the removal of its record is left to do.
    if (!RemoveRecord(root_, kPendingPath)) return false;
    confirmedHere_ = false;
    own_.reset();
    unsaved_ = false;
  }
  if (own_ && unsaved_) {
    if (WriteRecord(root_, kPendingPath, EncodePending(*own_))) {
      unsaved_ = false;
      log_.Print("✅ Rollback record updated");
    }
  }
  if (!unsavedReports_.empty()) {
    if (SaveReports(AllReports())) {
      log_.Print("✅ Rollback report written");
    } else {
      next = std::min(next, now + timing_.settle);
    }
  }
  const bool mine = own_.has_value();
  std::optional<Pending> p = mine ? own_ : LoadPending();
  if (!p) {
    timedCreatedAtMs_ = timedAppliedAtMs_ = -1;
    return false;
  }
  // This process's own apply is timed by its own steady clock. A record of
  // another process (the one-shot apply mode, or one before a restart or a
  // reboot) is timed from the moment this process took it over; its
  // wall-clock times can only shorten what is left of its window, never
  // lengthen it, so a clock that was ahead or has been set back cannot
  // postpone the rollback nor hide a contact.
  const int64_t window = std::clamp<int64_t>(p->windowMs, 0, timing_.window.count());
  if (mine) {
    deadline_ = appliedHereSteady_ + std::chrono::milliseconds(window);
  } else if (p->createdAtMs != timedCreatedAtMs_ || p->appliedAtMs != timedAppliedAtMs_) {
    int64_t leftMs = window;
    if (p->applied) leftMs = std::clamp<int64_t>(p->appliedAtMs + window - WallMs(), 0, window);
    takenOver_ = now;
    deadline_ = now + std::chrono::milliseconds(leftMs);
    timedCreatedAtMs_ = p->createdAtMs;
    timedAppliedAtMs_ = p->appliedAtMs;
  }
  if (unsaved_) next = std::min(next, now + timing_.settle);
  if (!p->applied) {
    // An apply still running here is never cut short; one that never
    // finished (the process died) is timed like any other.
    if (applyingHere_) return false;
    if (now < deadline_) {
      next = std::min(deadline_, next);
      return false;
    }
  } else {
    int64_t reachedNs = 0;
    {
      std::lock_guard reachLock(reachMu_);
      reachedNs = reachedSteadyNs_;
    }
    const SteadyClock::time_point since = mine ? appliedHereSteady_ : takenOver_;
    const bool reached =
        reachedNs != 0 && SteadyClock::time_point(SteadyClock::duration(reachedNs)) >= since + timing_.settle;
    if (reached) {
      if (Status st = RemoveRecord(root_, kPendingPath); !st) {
        // Confirmed all the same: this process never rolls it back, and the
        // next check tries the removal again.
        log_.Printf("❌ Failed to remove the confirmed rollback record: %s", st.error().Message().c_str());
        own_ = std::move(*p);
        confirmedHere_ = true;
        return false;
      }
      own_.reset();
      unsaved_ = false;
      timedCreatedAtMs_ = timedAppliedAtMs_ = -1;
      log_.Printf("✅ Configuration change confirmed: controller reached after applying %s",
                  Joined(p->Packages()).c_str());
      return false;
    }
    if (now < deadline_) {
      next = std::min(deadline_, next);
      return false;
    }
  }
  // Log lines name the nominal window, whatever a test scaled it to.
  const std::string reason =
      "controller not reached within " + base::FormatDuration(kConfirmWindow) + " of the change";
  if (!RollBack(*p, reason)) {
    restoreFailed_ = true;
    return false;
  }
  own_.reset();
  unsaved_ = false;
  timedCreatedAtMs_ = timedAppliedAtMs_ = -1;
  return true;
}

bool Guard::RollBack(const Pending& p, const std::string& reason) {
  for (const PackageSnapshot& s : p.snapshots) {
    const std::string path = root_.Path(ConfigPath(s.package));
    Status st = base::Ok();
    if (s.existed) {
      st = base::WriteFileAtomic(path, s.content, 0600);
    } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      st = Error("remove " + path + ": " + std::strerror(errno));
    }
    if (!st) {
      log_.Printf("❌ Rollback of %s failed: %s; trying again at the next start", s.package.c_str(),
                  st.error().Message().c_str());
      return false;
    }
  }
  // Each tool is held to the runner's time limit, so a hung reload cannot
  // keep the watcher from the next record.
  auto tool = [&](std::vector<std::string> argv) {
    base::Command cmd;
    cmd.argv = std::move(argv);
    cmd.captureStdout = false;
    (void)runner_.Run(cmd);
  };
  // Changes staged but never committed would otherwise be committed by the
  // next one who commits the package.
  for (const PackageSnapshot& s : p.snapshots) tool({"uci", "revert", s.package});
  for (const std::string& r : p.reloads) tool(ReloadCommand(root_, r));

  Report report;
  report.rolledBackAtMs = WallMs();
  report.source = p.source;
  report.packages = p.Packages();
  report.reason = reason;
  // An earlier rollback the controller has not heard of yet stays beside it.
  std::vector<Report> reports = AllReports();
  reports.push_back(report);
  if (Status st = SaveReports(reports); !st) {
    log_.Printf("❌ Failed to keep the rollback report: %s; keeping it in memory",
                st.error().Message().c_str());
    unsavedReports_.push_back(report);
  }
  (void)RemoveRecord(root_, kPendingPath);
  log_.Printf("⏪ Rolled back %s: %s", Joined(report.packages).c_str(), reason.c_str());
  return true;
}

void Guard::Watch(const base::OneShot& stop, bool untilSettled) {
  const base::OneShot::Subscription sub = stop.Subscribe(&waker_);
  while (!stop.Fired()) {
    const uint64_t seen = waker_.Epoch();
    const SteadyClock::time_point next = Check();
    if (untilSettled) {
      std::lock_guard lock(mu_);
      if (Settled()) return;
    }
    if (stop.Fired()) break;
    waker_.WaitChange(seen, next);
  }
}

std::vector<Report> Guard::LoadReports() {
  if (!root_.Exists(kReportPath)) return {};
  Result<std::string> text = root_.ReadFile(kReportPath);
  Result<std::vector<Report>> r = text ? DecodeReports(*text) : Result<std::vector<Report>>(text.error());
  if (!r) {
    log_.Printf("⚠️  Ignoring unreadable rollback report: %s", r.error().Message().c_str());
    (void)RemoveRecord(root_, kReportPath);
    return {};
  }
  return std::move(*r);
}

std::vector<Report> Guard::AllReports() {
  std::vector<Report> reports = LoadReports();
  for (const Report& r : unsavedReports_) {
    if (std::find(reports.begin(), reports.end(), r) == reports.end()) reports.push_back(r);
  }
  return reports;
}

Status Guard::SaveReports(const std::vector<Report>& reports) {
  Status st = reports.empty() ? RemoveRecord(root_, kReportPath)
                              : WriteRecord(root_, kReportPath, EncodeReports(reports));
  if (st) unsavedReports_.clear();
  return st;
}

std::vector<Report> Guard::UnreportedRollbacks() {
  std::lock_guard lock(mu_);
  return AllReports();
}

void Guard::ClearReports(const std::vector<Report>& delivered) {
  std::lock_guard lock(mu_);
  auto wasDelivered = [&delivered](const Report& r) {
    return std::find(delivered.begin(), delivered.end(), r) != delivered.end();
  };
  std::vector<Report> left = AllReports();
  std::erase_if(left, wasDelivered);
  if (Status st = SaveReports(left); !st) {
    std::erase_if(unsavedReports_, wasDelivered);
    log_.Printf("❌ Failed to update the rollback report: %s", st.error().Message().c_str());
  }
}

void Guard::SetRollbackListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMu_);
  listener_ = std::move(listener);
}

}  // namespace strandel::safeapply
