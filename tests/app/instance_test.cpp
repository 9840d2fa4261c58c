// One agent per certificate folder: the lock a second agent runs into, the
// start-up sweep of what interrupted writes left behind, and the status
// file that only its writer removes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "app/startup.h"
#include "base/json.h"
#include "client/status.h"
#include "testutil/testutil.h"

namespace strandel::app {
namespace {

using testing::LogCapture;
using testing::TempDir;

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(InstanceLockTest, SecondAgentOnTheSameFolderIsRefused) {
  TempDir certs;
  base::FolderLock first;
  {
    LogCapture log;
    EXPECT_EQ(LockCertDir(certs.Path(), first), std::nullopt);
    EXPECT_TRUE(first.Held());
    EXPECT_EQ(log.Text(), "");
  }
  {
    LogCapture log;
    base::FolderLock second;
    EXPECT_EQ(LockCertDir(certs.Path(), second), 1);
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"Another strandel agent is already running with certificate "
                                       "directory " +
                                       certs.Path() + ", exiting"});
  }
  // Once the first is gone, the next agent starts.
  first = base::FolderLock();
  base::FolderLock third;
  EXPECT_EQ(LockCertDir(certs.Path(), third), std::nullopt);
  EXPECT_TRUE(third.Held());
}

TEST(InstanceLockTest, AFolderThatCannotBeLockedDoesNotKeepTheAgentFromStarting) {
  TempDir certs;
  const std::string notAFolder = certs.Write("file", "");
  LogCapture log;
  base::FolderLock lock;
  EXPECT_EQ(LockCertDir(notAFolder, lock), std::nullopt);
  EXPECT_FALSE(lock.Held());
  EXPECT_TRUE(log.Contains("Cannot lock certificate directory " + notAFolder + " (open " + notAFolder))
      << log.Text();
  EXPECT_TRUE(log.Contains("starting without a guard against a second agent")) << log.Text();
}

TEST(StaleTempFilesTest, StartUpSweepsEveryFolderTheAgentWritesAtomically) {
  TempDir root;
  TempDir certs;
  struct Case {
    bool underRoot;  // else in the certificate folder
    const char* path;
    bool removed;
  };
  const Case cases[] = {
      {true, "etc/config/network.tmp.AbC123", true},
      {true, "etc/config/wireless.tmp.zZ9yY8", true},
      {true, "etc/config/lockwick_d-2.tmp.zZ9yY8", true},
      {true, "etc/config/network", false},
      {true, "etc/config/.network.uci-AbC123", false},  // uci's own
      {true, "etc/config/net.work.tmp.AbC123", false},  // no package has that name
      {true, "etc/config/network.tmp.AbC12", false},
      {true, "etc/strandel/rollback.json.tmp.Q1w2E3", true},
      {true, "etc/strandel/rollback-report.json.tmp.Q1w2E3", true},
      {true, "etc/strandel/wss_config.json.tmp.Q1w2E3", false},  // installed, never written by the agent
      {true, "etc/shadow.tmp.Xy9Z00", true},
      {true, "etc/shadow.vexlo.prev.tmp.Xy9Z00", true},
      {true, "etc/passwd.tmp.Xy9Z00", false},
      {true, "etc/shadow", false},
      {true, "var/run/strandel.status.json.tmp.QwErTy", true},
      {true, "var/run/dnsmasq.pid.tmp.QwErTy", false},
      {true, "tmp/network.tmp.AbC123", false},  // a folder the agent does not write
      {false, "key.pem.tmp.ABCDEF", true},
      {false, "cert.pem.tmp.abc123", true},
      {false, "ca.pem.tmp.ZZZZZZ", true},
      {false, "key.pem", false},
      {false, "notes.tmp.ABCDEF", false},
      {false, ".staging/key.pem.tmp.ABCDEF", false},  // the store's own business
      {false, "FLEET-1/key.pem.tmp.ABCDEF", false},   // a fleet device's, swept by that device
  };
  auto full = [&](const Case& c) { return c.underRoot ? root.Join(c.path) : certs.Join(c.path); };
  for (const auto& c : cases) (c.underRoot ? root : certs).Write(c.path, "x");

  LogCapture log;
  RemoveStaleTempFiles(base::DeviceRoot(root.Path()), certs.Path());
  size_t removed = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(!Exists(full(c)), c.removed) << c.path;
    const std::string line = "Removed stale temporary file " + full(c) + " (left by an interrupted write)";
    EXPECT_EQ(log.Contains(line), c.removed) << c.path;
    removed += c.removed ? 1 : 0;
  }
  EXPECT_EQ(log.Lines().size(), removed) << log.Text();
}

TEST(StaleTempFilesTest, FleetDeviceSweepsItsOwnFolderOnly) {
  TempDir certs;
  certs.Write("FLEET-1/key.pem.tmp.ABCDEF", "x");
  certs.Write("FLEET-1/key.pem", "x");
  certs.Write("key.pem.tmp.ABCDEF", "x");
  std::vector<std::string> lines;
  base::Logger log([&](std::string_view l) { lines.emplace_back(l); }, "", false);
  RemoveStaleCertDirTempFiles(certs.Join("FLEET-1"), log);
  EXPECT_FALSE(Exists(certs.Join("FLEET-1/key.pem.tmp.ABCDEF")));
  EXPECT_TRUE(Exists(certs.Join("FLEET-1/key.pem")));
  EXPECT_TRUE(Exists(certs.Join("key.pem.tmp.ABCDEF")));
  EXPECT_EQ(lines, std::vector<std::string>{"Removed stale temporary file " +
                                            certs.Join("FLEET-1/key.pem.tmp.ABCDEF") +
                                            " (left by an interrupted write)\n"});
}

// An agent that ends removes the status file only while it is still its
// own: a second agent that took it over (one with another certificate
// folder, which the lock does not keep out) is still running.
TEST(StatusOwnershipTest, OnlyTheWriterRemovesTheStatusFile) {
  struct Case {
    const char* name;
    bool takenOver;
  };
  for (const Case& c : {Case{"own file", false}, Case{"taken over by another agent", true}}) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const base::DeviceRoot dev(root.Path());
    const std::string path = dev.Path(client::kStatusFile);
    client::StatusBoard board;
    board.Start(dev, kVersion, "SN1");
    ASSERT_TRUE(Exists(path));
    std::string other;
    if (c.takenOver) {
      json::Object s;
      s["pid"] = static_cast<int64_t>(::getppid());
      s["serial_number"] = "SN1";
      other = json::Write(s) + "\n";
      ASSERT_TRUE(base::WriteFileAtomic(path, other, 0644).ok());
    }
    board.Stop();
    EXPECT_FALSE(board.Writing());
    EXPECT_EQ(Exists(path), c.takenOver);
    if (c.takenOver) {
      EXPECT_EQ(root.Read("var/run/strandel.status.json"), other);
    }
  }
}

}  // namespace
}  // namespace strandel::app
