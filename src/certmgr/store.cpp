#include "certmgr/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/device.h"
#include "base/format.h"
#include "base/openssl_ptr.h"
#include "base/testing_time.h"
#include "certmgr/certmgr.h"
#include "pacing/pacing.h"

namespace strandel::certmgr {
namespace {

using base::ossl::BioPtr;
using base::ossl::PkeyPtr;
using base::ossl::X509Ptr;

// The order files move in during a commit. Any order is sound (Recover
// finishes what a crash left); the key last keeps the window in which the
// raw files disagree as short as the renames themselves.
constexpr const char* kSetFiles[] = {kCAFileName, kCertFileName, kKeyFileName};

base::Error SysError(const std::string& what, int err) {
  return base::Error(what + ": " + std::strerror(err));
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

base::Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open " + dir, errno);
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename is still atomic.
  if (rc != 0 && e != EINVAL && e != EROFS) return SysError("sync " + dir, e);
  return base::Ok();
}

base::Status MakeDirs(const std::string& dir) {
  if (dir.empty()) return base::Ok();
  std::string partial;
  size_t pos = 0;
  while (pos <= dir.size()) {
    const size_t next = dir.find('/', pos);
    partial = dir.substr(0, next == std::string::npos ? dir.size() : next);
    pos = next == std::string::npos ? dir.size() + 1 : next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return SysError("mkdir " + partial, errno);
  }
  if (!IsDir(dir)) return base::Error("mkdir " + dir + ": not a directory");
  return base::Ok();
}

// Removes a folder and the plain files in it (the staging folders hold
// nothing else).
void RemoveFlatDir(const std::string& dir) {
  if (DIR* d = ::opendir(dir.c_str())) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
  }
  ::rmdir(dir.c_str());
}

std::string SslReason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "malformed";
}

// Every CERTIFICATE block of a PEM text, each of which must parse; text
// between blocks is allowed (as openssl writes it), a block without its end
// line is not.
base::Result<std::vector<X509Ptr>> ParseCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<X509Ptr> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    if (pem.compare(pos, kCertBegin.size(), kCertBegin) != 0)
      return base::Error("a block is not a certificate");
    const size_t end = pem.find(kEnd, pos + kCertBegin.size());
    if (end == std::string_view::npos) return base::Error("a certificate is cut short");
    const std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) return base::Error("a certificate does not parse (" + SslReason() + ")");
    out.push_back(std::move(cert));
    pos = end + kEnd.size();
  }
  return out;
}

base::Result<PkeyPtr> ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return base::Error(SslReason());
  return key;
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return {};
  char* mem = nullptr;
  const long len = BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &mem);
  return len > 0 ? std::string(mem, static_cast<size_t>(len)) : std::string();
}

int64_t TimeOf(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<int64_t>(::timegm(&tm));
}

CertInfo InfoOf(X509* cert) {
  CertInfo info;
  info.subject = NameText(X509_get_subject_name(cert));
  info.issuer = NameText(X509_get_issuer_name(cert));
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      info.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  info.notBefore = TimeOf(X509_get0_notBefore(cert));
  info.notAfter = TimeOf(X509_get0_notAfter(cert));
  return info;
}

// The reason a set is not usable, or empty; `leaf` gets the certificate's
// details when it parses.
std::string CheckSet(std::string_view keyPem, std::string_view certPem, std::string_view caPem,
                     CertInfo* leaf) {
  auto key = ParseKey(keyPem);
  if (!key) return std::string(kKeyFileName) + " does not parse (" + key.error().Message() + ")";
  auto chain = ParseCertificates(certPem);
  if (!chain) return std::string(kCertFileName) + " does not parse (" + chain.error().Message() + ")";
  if (chain->empty()) return std::string(kCertFileName) + " holds no certificate";
  auto ca = ParseCertificates(caPem);
  if (!ca) return std::string(kCAFileName) + " does not parse (" + ca.error().Message() + ")";
  if (X509_check_private_key(chain->front().get(), key->get()) != 1) {
    ERR_clear_error();
    return std::string(kKeyFileName) + " does not match the certificate in " + kCertFileName;
  }
  if (leaf != nullptr) *leaf = InfoOf(chain->front().get());
  return {};
}

}  // namespace

base::Result<CertInfo> InspectCertificatePem(std::string_view pem) {
  auto chain = ParseCertificates(pem);
  if (!chain) return chain.error();
  if (chain->empty()) return base::Error("no certificate");
  return InfoOf(chain->front().get());
}

base::Result<std::vector<std::string>> TrustAnchorsDer(std::string_view pem) {
  auto certs = ParseCertificates(pem);
  if (!certs) return certs.error();
  if (certs->empty()) return base::Error("no certificate");
  std::vector<std::string> out;
  out.reserve(certs->size());
  for (const auto& cert : *certs) {
    // A leaf as a trust anchor would verify nothing but itself; taking it
    // would cut the device off at the next server certificate.
    if (X509_check_ca(cert.get()) == 0) {
      return base::Error("\"" + NameText(X509_get_subject_name(cert.get())) + "\" is not a CA certificate");
    }
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert.get(), &der);
    if (n <= 0) {
      ERR_clear_error();
      return base::Error("a certificate cannot be encoded");
    }
    out.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
  }
  return out;
}

std::string VerifySet(std::string_view keyPem, std::string_view certPem, std::string_view caPem) {
  return CheckSet(keyPem, certPem, caPem, nullptr);
}

Store::Store(std::string dir, StoreOptions options) : dir_(std::move(dir)), options_(std::move(options)) {}

std::string Store::Path(std::string_view name) const {
  return (std::filesystem::path(dir_) / std::string(name)).string();
}

std::string Store::StagingPath(std::string_view name) const {
  return (std::filesystem::path(dir_) / kStagingDirName / std::string(name)).string();
}

void Store::Step(const std::string& name) const {
  if (options_.beforeStep) options_.beforeStep(name);
}

base::Status Store::FinishCommit() {
  const std::string commit = Path(kCommitDirName);
  for (const char* name : kSetFiles) {
    const std::string from = commit + "/" + name;
    if (!Exists(from)) continue;  // moved before a crash
    Step(std::string("rename ") + kCommitDirName + "/" + name);
    if (::rename(from.c_str(), Path(name).c_str()) != 0) return SysError("install " + Path(name), errno);
  }
  if (auto st = SyncDir(dir_); !st) return st;
  Step(std::string("remove ") + kCommitDirName);
  RemoveFlatDir(commit);
  return base::Ok();
}

base::Status Store::Recover(std::string* what) {
  if (IsDir(Path(kCommitDirName))) {
    if (auto st = FinishCommit(); !st) return base::Error::Wrap("finish certificate swap", st.error());
    if (what != nullptr) *what = "finished an interrupted certificate swap in " + dir_;
  }
  if (IsDir(Path(kStagingDirName))) {
    Step(std::string("remove ") + kStagingDirName);
    RemoveFlatDir(Path(kStagingDirName));
    if (what != nullptr) {
      if (!what->empty()) *what += "; ";
      *what += "dropped an unfinished certificate enrolment in " + dir_;
    }
  }
  return base::Ok();
}

std::string Store::Signature() const {
  std::string sig;
  for (const char* name : kSetFiles) {
    struct stat st {};
    if (::stat(Path(name).c_str(), &st) != 0) {
      sig += "-;";
      continue;
    }
    sig += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) +
           ":" + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
           std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + ";";
  }
  return sig;
}

StoreCheck Store::Check() const {
  StoreCheck out;
  std::string missing;
  int present = 0;
  std::string texts[3];
  const char* names[3] = {kKeyFileName, kCertFileName, kCAFileName};
  for (int i = 0; i < 3; ++i) {
    auto text = base::ReadWholeFile(Path(names[i]));
    if (text) {
      ++present;
      texts[i] = std::move(*text);
    } else {
      missing += missing.empty() ? "" : ", ";
      missing += names[i];
    }
  }
  if (present == 0) return out;
  if (present < 3) {
    out.state = StoreState::kPartial;
    out.reason = "missing " + missing;
  } else {
    out.reason = CheckSet(texts[0], texts[1], texts[2], &out.cert);
    out.state = out.reason.empty() ? StoreState::kComplete : StoreState::kPartial;
  }
  OPENSSL_cleanse(texts[0].data(), texts[0].size());
  return out;
}

base::Status Store::BeginStaging() {
  if (auto st = MakeDirs(dir_); !st) return base::Error::Wrap("create directory", st.error());
  if (auto st = Recover(); !st) return st;
  Step(std::string("create ") + kStagingDirName);
  if (::mkdir(Path(kStagingDirName).c_str(), 0700) != 0)
    return SysError("create " + Path(kStagingDirName), errno);
  return base::Ok();
}

base::Status Store::Stage(std::string_view name, std::string_view data, unsigned newMode) {
  const std::string path = StagingPath(name);
  struct stat old {};
  const bool replaces = ::stat(Path(name).c_str(), &old) == 0;
  const mode_t mode = replaces ? (old.st_mode & 07777) : static_cast<mode_t>(newMode);
  Step("write " + std::string(kStagingDirName) + "/" + std::string(name));
  ::unlink(path.c_str());
  // Created private and only then given its final mode, so a key is never
  // readable by others, not even for a moment.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create " + path, errno);
  auto fail = [&](const char* op) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return SysError(std::string(op) + " " + path, e);
  };
  if (replaces && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) return fail("chown");
  }
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return SysError("close " + path, e);
  }
  return base::Ok();
}

base::Status Store::Commit() {
  std::string texts[3];
  const char* names[3] = {kKeyFileName, kCertFileName, kCAFileName};
  for (int i = 0; i < 3; ++i) {
    auto text = base::ReadWholeFile(StagingPath(names[i]));
    if (!text) return base::Error::Wrap("verify new certificates", text.error());
    texts[i] = std::move(*text);
  }
  const std::string reason = VerifySet(texts[0], texts[1], texts[2]);
  OPENSSL_cleanse(texts[0].data(), texts[0].size());
  if (!reason.empty()) return base::Error("verify new certificates: " + reason);
  if (auto st = SyncDir(Path(kStagingDirName)); !st) return st;
  // The point of no return: from here a crash leaves ".commit", which
  // Recover moves into place.
  Step(std::string("rename ") + kStagingDirName + " to " + kCommitDirName);
  if (::rename(Path(kStagingDirName).c_str(), Path(kCommitDirName).c_str()) != 0) {
    return SysError("commit " + Path(kStagingDirName), errno);
  }
  if (auto st = SyncDir(dir_); !st) return st;
  return FinishCommit();
}

void Store::Abandon() {
  if (!IsDir(Path(kStagingDirName))) return;
  Step(std::string("remove ") + kStagingDirName);
  RemoveFlatDir(Path(kStagingDirName));
}

bool ClockIsPlausible(int64_t now) { return now >= EarliestPlausibleTime(); }

int64_t CertClockNow() { return static_cast<int64_t>(::time(nullptr)) + base::TestClockOffsetSeconds(); }

CertVerdict JudgeCertificate(const CertInfo& cert, int64_t now, int64_t earliestPlausible) {
  if (now < earliestPlausible) return CertVerdict::kClockNotSet;
  if (now < cert.notBefore) return CertVerdict::kNotYetValid;
  if (now >= cert.notAfter) return CertVerdict::kExpired;
  return CertVerdict::kUsable;
}

int64_t RenewalDueTime(const CertInfo& cert, std::string_view mac) {
  const int64_t life = cert.notAfter - cert.notBefore;
  if (life <= 0) return cert.notBefore;
  const int64_t twoThirds = cert.notBefore + life * 2 / 3;
  const int64_t window = life / 6;
  if (window <= 0 || mac.empty()) return twoThirds;
  const uint64_t h = pacing::deterministicHashInt(mac, "cert_renewal");
  return twoThirds + static_cast<int64_t>(h % static_cast<uint64_t>(window));
}

std::optional<std::string> RenewedStillDue(const CertInfo& before, const CertInfo& after, int64_t now,
                                           std::string_view mac) {
  const int64_t due = RenewalDueTime(after, mac);
  if (now < due) return std::nullopt;
  const auto lifetime = std::chrono::seconds(after.notAfter - after.notBefore);
  std::string why = "the clock reads " + FormatUtc(now) + ", already " +
                    base::FormatDuration(std::chrono::seconds(now - after.notBefore)) +
                    " into the new certificate's " + base::FormatDuration(lifetime) + " (valid " +
                    FormatUtc(after.notBefore) + " to " + FormatUtc(after.notAfter) + ")";
  // The same validity also comes from a CA asked twice within one second,
  // which only a clock far ahead makes the agent do: name both causes.
  if (after.notBefore == before.notBefore && after.notAfter == before.notAfter) {
    return why +
           ", the same as the old certificate's: the controller's CA keeps the old validity, or the clock "
           "runs ahead of it";
  }
  return why + ": the clock runs ahead of the controller's CA";
}

std::string FormatUtc(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (::gmtime_r(&tt, &tm) == nullptr) return "?";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

void RejectionNote::Note(const std::string& why) {
  std::lock_guard lock(mu_);
  why_ = why;
}

std::optional<std::string> RejectionNote::Take() {
  std::lock_guard lock(mu_);
  auto out = std::move(why_);
  why_.reset();
  return out;
}

bool IsCertificateRejectionAlert(int alert) {
  switch (alert) {
    case 42:   // bad_certificate
    case 43:   // unsupported_certificate
    case 44:   // certificate_revoked
    case 45:   // certificate_expired
    case 46:   // certificate_unknown
    case 48:   // unknown_ca
    case 49:   // access_denied
    case 116:  // certificate_required (TLS 1.3)
      return true;
    default:
      return false;
  }
}

}  // namespace strandel::certmgr
