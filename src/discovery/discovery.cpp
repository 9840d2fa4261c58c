#include "discovery/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <utility>

#include "base/json.h"
#include "base/text.h"

namespace strandel::discovery {

namespace {

using base::Error;
using base::Status;

constexpr unsigned kIffUp = 0x1;
constexpr unsigned kIffLoopback = 0x8;

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool KeyIs(const boost::json::string& key, std::string_view name) {
  return base::Lower(std::string_view(key.data(), key.size())) == name;
}

Status ReadStrings(const json::Value& v, std::string_view section,
                   std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  const json::Object* obj = nullptr;
  if (auto st = json::ReadObject(&v, section, obj); !st) return st;
  if (obj == nullptr) return base::Ok();
  for (const auto& kv : *obj) {
    for (const auto& [name, target] : fields) {
      if (!KeyIs(kv.key(), name)) continue;
      std::string field(section);
      field += '.';
      field += name;
      if (auto st = json::ReadString(&kv.value(), field, *target); !st) return st;
      break;
    }
  }
  return base::Ok();
}

}  // namespace

base::Result<BoardJSON> ParseBoardJSON(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return parsed.error();
  BoardJSON b;
  if (parsed->is_null()) return b;
  if (!parsed->is_object()) return json::TypeError(*parsed, "board", "object");
  for (const auto& kv : parsed->get_object()) {
    const auto& k = kv.key();
    const json::Value& v = kv.value();
    Status st;
    if (KeyIs(k, "model")) {
      st = ReadStrings(v, "model", {{"id", &b.modelID}, {"name", &b.modelName}});
    } else if (KeyIs(k, "platform")) {
      st = ReadStrings(v, "platform", {{"name", &b.platformName}});
    } else if (KeyIs(k, "system")) {
      st = ReadStrings(v, "system", {{"label_macaddr", &b.labelMAC}});
    } else if (KeyIs(k, "network")) {
      // Not used, but a malformed network map still marks the file as bad.
      const json::Object* nets = nullptr;
      st = json::ReadObject(&v, "network", nets);
      if (st && nets != nullptr) {
        for (const auto& net : *nets) {
          std::string device, macaddr, protocol;
          st = ReadStrings(net.value(), "network",
                           {{"device", &device}, {"macaddr", &macaddr}, {"protocol", &protocol}});
          if (!st) break;
        }
      }
    }
    if (!st) return st.error();
  }
  return b;
}

std::string ParseReleaseRevision(std::string_view text) {
  constexpr std::string_view kKey = "DISTRIB_REVISION=";
  while (true) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (StartsWith(line, kKey)) {
      line.remove_prefix(kKey.size());
      while (!line.empty() && (line.front() == '"' || line.front() == '\'')) line.remove_prefix(1);
      while (!line.empty() && (line.back() == '"' || line.back() == '\'')) line.remove_suffix(1);
      return std::string(line);
    }
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
}

namespace {

// True unless the path is known to be absent; other failures to examine it
// (permissions, I/O) are left for the read to run into.
bool MayExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

std::string FirmwareVersion(const base::DeviceRoot& root) {
  if (auto ref = root.ReadFile("/etc/buildref")) {
    std::string v = base::TrimSpace(*ref);
    if (!v.empty() && v != "unknown") return v;
  }
  if (auto ver = root.ReadFile("/etc/openwrt_version")) return base::TrimSpace(*ver);
  if (auto rel = root.ReadFile("/etc/openwrt_release")) return ParseReleaseRevision(*rel);
  return "OpenWrt-Unknown";
}

// "aa:bb:cc:dd:ee:ff" as sysfs prints it; the number of bytes, or -1 when
// the text is not a colon-separated list of two-digit hexadecimal bytes.
int HardwareAddressLength(std::string_view addr) {
  if (addr.empty()) return 0;
  int n = 0;
  size_t i = 0;
  while (true) {
    if (i + 2 > addr.size() || !std::isxdigit(static_cast<unsigned char>(addr[i])) ||
        !std::isxdigit(static_cast<unsigned char>(addr[i + 1]))) {
      return -1;
    }
    ++n;
    i += 2;
    if (i == addr.size()) return n;
    if (addr[i] != ':') return -1;
    ++i;
  }
}

// 00:00:00:00:00:00 is what a driver reports before it has read the
// address from flash, and what dummy and some tunnel devices carry: never a
// device's identity.
bool AllZeroAddress(std::string_view addr) { return addr.find_first_not_of("0:-") == std::string_view::npos; }

bool ParseUnsigned(std::string_view text, int base, unsigned long& out) {
  const std::string s = base::TrimSpace(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  out = std::strtoul(s.c_str(), &end, base);
  return errno == 0 && end != nullptr && *end == '\0';
}

}  // namespace

std::string normalizeMAC(std::string_view mac) {
  std::string out = base::Lower(base::TrimSpace(mac));
  std::replace(out.begin(), out.end(), '-', ':');
  return out;
}

std::string ManufacturerForModel(std::string_view model) {
  const std::string m = base::Lower(model);
  if (StartsWith(m, "tessaly") || StartsWith(m, "cybertan")) return "Tessaly";
  if (StartsWith(m, "cig")) return "CIG";
  return "OpenWiFi";
}

base::Result<std::string> discoverPrimaryMAC(const base::DeviceRoot& root) {
  const std::string dir = root.Path("/sys/class/net");
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return Error("list network interfaces: open " + dir + ": " + ec.message());

  struct Candidate {
    unsigned long index;
    std::string name;
  };
  std::vector<Candidate> ifaces;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return Error("list network interfaces: " + ec.message());
    const std::string name = it->path().filename().string();
    auto idx = base::ReadWholeFile(dir + "/" + name + "/ifindex");
    unsigned long index = 0;
    if (!idx || !ParseUnsigned(*idx, 10, index)) continue;
    ifaces.push_back({index, name});
  }
  std::sort(ifaces.begin(), ifaces.end(), [](const Candidate& a, const Candidate& b) {
    return a.index != b.index ? a.index < b.index : a.name < b.name;
  });

  for (const auto& iface : ifaces) {
    const std::string base = dir + "/" + iface.name + "/";
    unsigned long flags = 0;
    auto flagText = base::ReadWholeFile(base + "flags");
    if (!flagText || !ParseUnsigned(*flagText, 16, flags)) continue;
    if ((flags & kIffUp) == 0 || (flags & kIffLoopback) != 0) continue;
    auto addr = base::ReadWholeFile(base + "address");
    if (!addr) continue;
    const std::string a = base::TrimSpace(*addr);
    if (HardwareAddressLength(a) != 6 || AllZeroAddress(a)) continue;
    return normalizeMAC(a);
  }
  return Error("no primary network interface with valid MAC found");
}

Identity identityFromConfig(const config::Config& cfg) {
  Identity id;
  id.DeviceType = config::DeviceTypeName(config::ClassifyModel(cfg.AP.Model));
  id.SerialNumber = cfg.AP.SerialNumber;
  id.MACAddress = cfg.AP.MACAddress;
  id.Model = cfg.AP.Model;
  id.FirmwareVersion = cfg.AP.FirmwareVersion;
  id.Manufacturer = cfg.AP.Manufacturer;
  id.StrandelVersion = cfg.CurrentStrandelVersion();
  id.Capabilities = cfg.AP.Capabilities;
  return id;
}

Identity DiscoverIdentity(const config::Config& cfg, const base::DeviceRoot& root,
                          const base::ProcessRunner& runner) {
  if (!MayExist(root.Path("/etc/board.json"))) return identityFromConfig(cfg);

  Identity id;
  id.DeviceType = config::DeviceTypeName(config::DeviceKind::kAccessPoint);
  id.StrandelVersion = cfg.CurrentStrandelVersion();

  if (auto text = root.ReadFile("/etc/board.json")) {
    if (auto board = ParseBoardJSON(*text)) {
      id.Model = board->modelName.empty() ? board->modelID : board->modelName;
      const std::string label = normalizeMAC(board->labelMAC);
      if (!label.empty() && !AllZeroAddress(label)) id.MACAddress = label;
      id.DeviceType = config::DeviceTypeName(
          config::ClassifyModel(board->modelID, board->modelName, board->platformName));
    }
  }

  if (id.MACAddress.empty()) {
    if (auto mac = discoverPrimaryMAC(root)) id.MACAddress = *mac;
  }

  if (auto serial = runner.Output({"uci", "get", "ucentral.config.serial"}); serial && !serial->empty()) {
    id.SerialNumber = *serial;
  } else if (!id.MACAddress.empty()) {
    id.SerialNumber = id.MACAddress;
    id.SerialNumber.erase(std::remove(id.SerialNumber.begin(), id.SerialNumber.end(), ':'),
                          id.SerialNumber.end());
  }

  id.FirmwareVersion = FirmwareVersion(root);
  id.Manufacturer = ManufacturerForModel(id.Model);

  if (id.SerialNumber.empty()) id.SerialNumber = cfg.AP.SerialNumber;
  if (id.MACAddress.empty()) id.MACAddress = cfg.AP.MACAddress;
  if (id.Model.empty()) id.Model = cfg.AP.Model;
  return id;
}

Identity DiscoverIdentity(const config::Config& cfg) {
  return DiscoverIdentity(cfg, base::DeviceRoot::FromEnvironment(), base::ProcessRunner());
}

}  // namespace strandel::discovery
