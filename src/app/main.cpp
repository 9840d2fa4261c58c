// strandel: the on-device management agent. The start-up sequence reads as
// the order of its steps; each step lives in app/startup.cpp.

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/enrol.h"
#include "app/fleet.h"
#include "app/memory.h"
#include "app/startup.h"
#include "client/status.h"

int main(int argc, char** argv) {
  // A tool that closes its standard input before reading it (chpasswd -e
  // refusing its input) or a peer gone mid-write must cost an EPIPE, never
  // the process. Set before any thread exists, so all of them inherit it;
  // the tools themselves start with the default again.
  std::signal(SIGPIPE, SIG_IGN);
  using namespace strandel;
  app::LimitMemoryFootprint();

  app::Options opts;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (auto status = app::ParseCommandLine(args, opts)) return *status;
  // glibc settles the arena limit when a second thread first allocates, and
  // counts threads per arena from then on: the fleet's wider limit is set
  // here, while this is still the only thread.
  if (!opts.fleet.empty()) app::ShareAllocatorArenas(app::kFleetArenas);

  // The version query and the one-shot modes end the process before the
  // configuration is read or the device examined, in this order.
  if (opts.version) {
    std::printf("strandel version %s\n", app::kVersion);
    return 0;
  }
  if (opts.runQualification) return app::RunQualificationMode(opts.uuid);
  if (!opts.applyPushStateFile.empty()) return app::RunApplyPushStateFileMode(opts.applyPushStateFile);

  const base::DeviceRoot root = base::DeviceRoot::FromEnvironment();
  // The operator's view of the agent running on this device.
  if (opts.status) return client::PrintStatus(root, opts.json);
  const base::ProcessRunner runner;
  if (!opts.fleet.empty()) {
    auto fleet = app::ParseFleetOptions(opts);
    if (!fleet) {
      std::fprintf(stderr, "%s\n%s", fleet.error().Message().c_str(), app::UsageText().c_str());
      return 2;
    }
    app::ReexecWithoutThreadCaches(argv);
    app::Daemon pattern = app::PrepareDaemon(opts, root, runner);
    base::FolderLock lock;
    if (auto status = app::LockCertDir(pattern.certDir, lock)) return *status;
    return app::RunFleet(*fleet, pattern);
  }
  app::Daemon daemon = app::PrepareDaemon(opts, root, runner);
  // Held until the process ends. Before it the agent only made sure its
  // certificate folder exists; after it, the sweep cannot take files that
  // another agent is still writing.
  base::FolderLock lock;
  if (auto status = app::LockCertDir(daemon.certDir, lock)) return *status;
  app::RemoveStaleTempFiles(root, daemon.certDir);

  // The operator's view of this agent, written from here on.
  client::StatusBoard status;
  status.Start(root, app::kVersion, daemon.config->AP.SerialNumber);
  app::EnrolAtStartup(*daemon.config, daemon.identity, daemon.certDir, nullptr, nullptr, &status);

  return app::RunDaemon(daemon, status);
}
