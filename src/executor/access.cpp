// Wired port authentication, the root password and administrative port state.

#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/log.h"
#include "base/shadow.h"
#include "executor/executor.h"
#include "executor/internal.h"

namespace strandel::executor {
namespace {

using base::Log;

// A port name becomes part of a UCI section name; anything but letters,
// digits and '_' would let it address other sections or options.
bool UsableInSectionName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Tool output must not echo the hash into the log.
std::string Redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  for (size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos)) {
    text.replace(pos, secret.size(), "[redacted]");
    pos += 10;
  }
  return text;
}

}  // namespace

// Removes every section that has an "ifname" option, so that only the ports
// of the current document keep wired authentication. The option is matched
// by name in the parsed `uci show` output: a text search of the lines would
// also match ".ifname=" inside a value such as a shared secret and then
// delete the server section. Sections go from the last to the first, since
// deleting an anonymous section renumbers the ones of its type after it.
void Executor::DeletePortSections() const {
  std::vector<std::string> sections;
  for (const UciShowEntry& e : UciShow(runner_, "lockwickd")) {
    if (e.option != "ifname") continue;
    if (sections.empty() || sections.back() != e.section) sections.push_back(e.section);
  }
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    (void)Run({"uci", "delete", "lockwickd." + *it});
  }
}

Status Executor::ApplyWiredRadius(const ZADExpectedState& st) {
  if (!WiredRadiusEnabled) return base::Ok();
  const std::string server = "lockwickd.@server[0].";
  if (!st.WiredRadius) {
    Log().Print("WiredRadius is nil, disabling lockwickd");
    (void)uciSet(runner_, server + "enable", "0");
    (void)Run({"uci", "commit", "lockwickd"});
    ReloadService("/etc/init.d/lockwickd");
    return base::Ok();
  }
  const ZADWiredRadiusConfig& w = *st.WiredRadius;
  Log().Printf("Applying WiredRadius config (Server: %s)", w.AuthServerAddr.c_str());
  (void)uciSet(runner_, server + "enable", "1");
  (void)uciSet(runner_, server + "auth_server", w.AuthServerAddr);
  (void)uciSet(runner_, server + "auth_port", std::to_string(w.AuthServerPort));
  (void)uciSet(runner_, server + "auth_secret", w.AuthServerSecret);
  if (!w.AcctServerAddr.empty()) {
    (void)uciSet(runner_, server + "acct_server", w.AcctServerAddr);
    (void)uciSet(runner_, server + "acct_port", std::to_string(w.AcctServerPort));
    (void)uciSet(runner_, server + "acct_secret", w.AcctServerSecret);
  }

  DeletePortSections();

  if (st.Ports) {
    for (const auto& [name, port] : *st.Ports) {
      const std::string& mode = port.RadiusAuthentication;
      if (mode != "dot1x" && mode != "mab") continue;
      if (!UsableInSectionName(name)) {
        Log().Printf("Skipping %s on %s: port name cannot form a UCI section name", mode.c_str(),
                     base::Quote(name).c_str());
        continue;
      }
      Log().Printf("Configuring %s on %s", mode.c_str(), name.c_str());
      const std::string section = "lockwickd.port_" + name;
      (void)uciSet(runner_, section, "port");
      (void)uciSet(runner_, section + ".ifname", name);
      (void)uciSet(runner_, section + ".auth_mode", mode);
      if (w.MacAddressBypass) (void)uciSet(runner_, section + ".mab", "1");
      (void)uciSet(runner_, section + ".reauth_period", std::to_string(w.ReauthPeriod));
    }
  }

  (void)Run({"uci", "commit", "lockwickd"});
  ReloadService("/etc/init.d/lockwickd");
  return base::Ok();
}

Status Executor::ApplyCredentials(const ZADExpectedState& st) {
  if (!st.Credentials || st.Credentials->Root.PasswordHash.empty()) return base::Ok();
  const std::string& hash = st.Credentials->Root.PasswordHash;
  Log().Print("[Credentials Provider] Updating root password hash in /etc/shadow...");
  // A ':' or a line break would split the shadow entry or smuggle another
  // line into the file or into chpasswd's input.
  if (!base::UsableShadowHash(hash)) {
    Log().Print("[Credentials Provider] Rejected root password hash: it contains ':' or control characters");
    return base::Ok();
  }

  if (auto old = root_.ReadFile(base::kShadowPath)) {
    const base::RootHashEdit edit = base::ReplaceRootHash(*old, hash);
    if (edit.replaced > 0) {
      // The backup holds hashes too: it is always created afresh with 0600
      // rather than inheriting whatever mode an earlier file had.
      const std::string backup = root_.Path(base::kShadowBackupPath);
      if (::unlink(backup.c_str()) == 0 || errno == ENOENT) {
        (void)base::WriteFileAtomic(backup, *old, 0600);
      }
      if (base::WriteShadowFile(root_, edit.content)) {
        Log().Print("[Credentials Provider] Successfully updated root password in /etc/shadow!");
        return base::Ok();
      }
    }
  }

  const std::string chpasswd = runner_.LookPath("chpasswd");
  if (chpasswd.empty()) return base::Ok();
  base::Command cmd;
  cmd.argv = {chpasswd, "-e"};
  cmd.stdinText = "root:" + hash + "\n";
  cmd.captureStdout = true;
  cmd.captureStderr = true;
  const base::ProcessResult r = runner_.Run(cmd);
  if (auto err = ToolError(r)) {
    Log().Printf("[Credentials Provider] chpasswd -e failed: %s (output: %s)", err->Message().c_str(),
                 Redact(r.out + r.err, hash).c_str());
  } else {
    Log().Print("[Credentials Provider] Root password hash updated successfully via chpasswd -e.");
  }
  return base::Ok();
}

Status Executor::ApplyAdminStatus(const ZADExpectedState& st) {
  int count = 0;
  if (st.Ports) {
    for (const auto& [name, port] : *st.Ports) {
      if (port.AdminStatus != "up" && port.AdminStatus != "down") continue;
      (void)Run({"ip", "link", "set", "dev", name, port.AdminStatus});
      ++count;
    }
  }
  if (count > 0) Log().Printf("[AdminStatus Provider] Applied admin_status to %d port(s).", count);
  return base::Ok();
}

}  // namespace strandel::executor
