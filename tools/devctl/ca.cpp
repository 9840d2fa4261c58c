#include "devctl/ca.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/device.h"
#include "base/encoding.h"
#include "base/openssl_ptr.h"

namespace strandel::devctl {
namespace {

using base::ossl::BioPtr;
using base::ossl::BnPtr;
using base::ossl::ExtPtr;
using base::ossl::ExtStackPtr;
using base::ossl::PkeyPtr;
using base::ossl::ReqPtr;
using base::ossl::X509Ptr;

constexpr long kDay = 24L * 60 * 60;

base::Error SslError(const std::string& what) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return base::Error(what + (reason != nullptr ? std::string(": ") + reason : std::string()));
}

std::string BioText(BIO* bio) {
  char* mem = nullptr;
  const long len = BIO_ctrl(bio, BIO_CTRL_INFO, 0, &mem);
  return len > 0 ? std::string(mem, static_cast<size_t>(len)) : std::string();
}

base::Result<std::string> CertToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return SslError("encode certificate");
  return BioText(bio.get());
}

base::Result<std::string> KeyToPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return SslError("encode key");
  }
  return BioText(bio.get());
}

// Certificate with a random positive 127-bit serial and the given validity,
// before extensions and signature.
base::Result<X509Ptr> NewCert(X509_NAME* subject, X509_NAME* issuer, EVP_PKEY* pub, long notBeforeOffset,
                              long validFor) {
  X509Ptr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeOffset) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), validFor) == nullptr ||
      X509_set_subject_name(cert.get(), subject) != 1 || X509_set_issuer_name(cert.get(), issuer) != 1 ||
      X509_set_pubkey(cert.get(), pub) != 1) {
    return SslError("new certificate");
  }
  return cert;
}

base::Status AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return SslError(std::string("extension ") + value);
  return base::Ok();
}

bool IsIp(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

void AppendTlv(std::string& out, uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (size_t v = n; v != 0; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  out.append(content);
}

std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out;
  AppendTlv(out, tag, content);
  return out;
}

}  // namespace

struct CertAuthority::Native {
  PkeyPtr key;
  X509Ptr cert;
};

CertAuthority::CertAuthority(std::unique_ptr<Native> native, std::string certPem)
    : native_(std::move(native)), certPem_(std::move(certPem)) {}
CertAuthority::~CertAuthority() = default;
CertAuthority::CertAuthority(CertAuthority&&) noexcept = default;
CertAuthority& CertAuthority::operator=(CertAuthority&&) noexcept = default;

base::Result<CertAuthority> CertAuthority::LoadOrCreate(const std::string& stateDir) {
  if (::mkdir(stateDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error("create state directory " + stateDir + ": " + std::strerror(errno));
  }
  return LoadOrCreateAt(stateDir + "/ca.pem", stateDir + "/ca-key.pem", "devctl local CA", nullptr);
}

base::Result<CertAuthority> CertAuthority::LoadOrCreateIntermediate(const std::string& stateDir) const {
  return LoadOrCreateAt(stateDir + "/intermediate.pem", stateDir + "/intermediate-key.pem",
                        "devctl intermediate CA", native_.get());
}

base::Result<CertAuthority> CertAuthority::LoadOrCreateAt(const std::string& certPath,
                                                          const std::string& keyPath, const char* commonName,
                                                          const Native* issuer) {
  auto native = std::make_unique<Native>();
  auto certPem = base::ReadWholeFile(certPath);
  auto keyPem = base::ReadWholeFile(keyPath);
  if (certPem && keyPem) {
    BioPtr cb(BIO_new_mem_buf(certPem->data(), static_cast<int>(certPem->size())));
    BioPtr kb(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
    native->cert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    native->key.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    OPENSSL_cleanse(keyPem->data(), keyPem->size());
    if (!native->cert || !native->key || X509_check_private_key(native->cert.get(), native->key.get()) != 1) {
      return SslError("load CA from " + certPath);
    }
    return CertAuthority(std::move(native), *certPem);
  }

  native->key.reset(EVP_EC_gen("P-256"));
  if (!native->key) return SslError("generate CA key");
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("strandel devctl"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                             -1, 0);
  X509_NAME* issuerName = issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name;
  auto cert = NewCert(name, issuerName, native->key.get(), -3600, 10 * 365 * kDay);
  X509_NAME_free(name);
  if (!cert) return cert.error();
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : cert->get();
  // An intermediate issues end-entity certificates only.
  const char* constraints = issuer != nullptr ? "critical,CA:TRUE,pathlen:0" : "critical,CA:TRUE";
  for (auto [nid, value] : {std::pair{NID_basic_constraints, constraints},
                            std::pair{NID_key_usage, "critical,keyCertSign,cRLSign"},
                            std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddExt(cert->get(), issuerCert, nid, value); !st) return st.error();
  }
  if (issuer != nullptr) {
    if (auto st = AddExt(cert->get(), issuerCert, NID_authority_key_identifier, "keyid"); !st)
      return st.error();
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : native->key.get();
  if (X509_sign(cert->get(), signer, EVP_sha256()) <= 0) return SslError("sign CA certificate");
  native->cert = std::move(*cert);

  auto outCert = CertToPem(native->cert.get());
  if (!outCert) return outCert.error();
  auto outKey = KeyToPem(native->key.get());
  if (!outKey) return outKey.error();
  auto st = base::WriteFileAtomic(keyPath, *outKey, 0600);
  OPENSSL_cleanse(outKey->data(), outKey->size());
  if (!st) return base::Error::Wrap("save CA key", st.error());
  if (auto w = base::WriteFileAtomic(certPath, *outCert, 0644); !w)
    return base::Error::Wrap("save CA", w.error());
  return CertAuthority(std::move(native), *outCert);
}

std::string CertAuthority::CertDer() const {
  unsigned char* der = nullptr;
  const int n = i2d_X509(native_->cert.get(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

base::Result<KeyPair> CertAuthority::IssueServerCert(const std::vector<std::string>& names) const {
  if (names.empty()) return base::Error("no server names");
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generate server key");
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(names[0].c_str()), -1, -1, 0);
  auto cert = NewCert(subject, X509_get_subject_name(native_->cert.get()), key.get(), -300, 365 * kDay);
  X509_NAME_free(subject);
  if (!cert) return cert.error();
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIp(n) ? "IP:" : "DNS:") + n;
  }
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature"}, std::pair{NID_ext_key_usage, "serverAuth"},
        std::pair{NID_authority_key_identifier, "keyid"}, std::pair{NID_subject_alt_name, san.c_str()}}) {
    if (auto st = AddExt(cert->get(), native_->cert.get(), nid, value); !st) return st.error();
  }
  if (X509_sign(cert->get(), native_->key.get(), EVP_sha256()) <= 0)
    return SslError("sign server certificate");
  auto certPem = CertToPem(cert->get());
  if (!certPem) return certPem.error();
  auto keyPem = KeyToPem(key.get());
  if (!keyPem) return keyPem.error();
  return KeyPair{*certPem, *keyPem};
}

base::Result<std::string> CertAuthority::SignRequest(std::string_view csrDer, long validFor) const {
  if (validFor <= 0) validFor = 365 * kDay;
  // Short-lived certificates (tests, demos) start now, so their lifetime is
  // exactly what was asked for; long ones allow for a little clock skew.
  const long notBeforeOffset = validFor < kDay ? 0 : -300;
  const auto* p = reinterpret_cast<const unsigned char*>(csrDer.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csrDer.size())));
  if (!req) return SslError("parse certificate request");
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (pub == nullptr || X509_REQ_verify(req.get(), pub) != 1)
    return SslError("certificate request signature");

  auto cert = NewCert(X509_REQ_get_subject_name(req.get()), X509_get_subject_name(native_->cert.get()), pub,
                      notBeforeOffset, validFor);
  if (!cert) return cert.error();
  for (auto [nid, value] :
       {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
        std::pair{NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        std::pair{NID_ext_key_usage, "clientAuth"}, std::pair{NID_authority_key_identifier, "keyid"}}) {
    if (auto st = AddExt(cert->get(), native_->cert.get(), nid, value); !st) return st.error();
  }
  // The device names itself in its subject alternative name; keep it.
  ExtStackPtr exts(X509_REQ_get_extensions(req.get()));
  for (int i = 0; exts && i < sk_X509_EXTENSION_num(exts.get()); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts.get(), i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(ext)) == NID_subject_alt_name)
      X509_add_ext(cert->get(), ext, -1);
  }
  if (X509_sign(cert->get(), native_->key.get(), EVP_sha256()) <= 0)
    return SslError("sign client certificate");
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert->get(), &der);
  if (n <= 0) return SslError("encode client certificate");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

namespace {

base::Result<X509Ptr> ParseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return SslError("parse certificate");
  return cert;
}

}  // namespace

base::Status CertAuthority::CheckIssued(std::string_view certDer) const {
  auto cert = ParseDer(certDer);
  if (!cert) return cert.error();
  if (X509_check_issued(native_->cert.get(), cert->get()) != X509_V_OK ||
      X509_verify(cert->get(), native_->key.get()) != 1) {
    ERR_clear_error();
    return base::Error("the certificate was not issued by this CA");
  }
  return base::Ok();
}

base::Result<CertSummary> SummarizeCertificate(std::string_view certDer) {
  auto cert = ParseDer(certDer);
  if (!cert) return cert.error();
  CertSummary out;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert->get()), nullptr)) {
    if (char* hex = BN_bn2hex(bn)) {
      out.serial = hex;
      OPENSSL_free(hex);
    }
    BN_free(bn);
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (bio && X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert->get()), 0, XN_FLAG_RFC2253) >= 0) {
    out.subject = BioText(bio.get());
  }
  BioPtr t(BIO_new(BIO_s_mem()));
  if (t && ASN1_TIME_print(t.get(), X509_get0_notAfter(cert->get())) == 1) out.notAfter = BioText(t.get());
  return out;
}

base::Status RequestMatchesCertificate(std::string_view csrDer, std::string_view certDer) {
  const auto* p = reinterpret_cast<const unsigned char*>(csrDer.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(csrDer.size())));
  if (!req) return SslError("parse certificate request");
  auto cert = ParseDer(certDer);
  if (!cert) return cert.error();
  if (X509_NAME_cmp(X509_REQ_get_subject_name(req.get()), X509_get_subject_name(cert->get())) != 0) {
    return base::Error("the request's subject differs from the client certificate's");
  }
  return base::Ok();
}

long ParseLifetime(std::string_view text) {
  if (text.empty()) return 0;
  long unit = 1;
  switch (text.back()) {
    case 's':
      unit = 1;
      text.remove_suffix(1);
      break;
    case 'm':
      unit = 60;
      text.remove_suffix(1);
      break;
    case 'h':
      unit = 3600;
      text.remove_suffix(1);
      break;
    case 'd':
      unit = kDay;
      text.remove_suffix(1);
      break;
    default:
      break;
  }
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return 0;
  return std::stol(std::string(text)) * unit;
}

base::Result<std::string> CertsOnlyPKCS7(const std::vector<std::string>& certsDer) {
  static const std::string kSignedData("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 9);
  static const std::string kData("\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01", 9);
  std::string certs;
  for (const auto& c : certsDer) certs += c;
  std::string signedData;
  AppendTlv(signedData, 0x02, std::string_view("\x01", 1));  // version 1
  AppendTlv(signedData, 0x31, {});                           // no digest algorithms
  AppendTlv(signedData, 0x30, Tlv(0x06, kData));             // no content
  AppendTlv(signedData, 0xa0, certs);                        // [0] IMPLICIT certificates, in order
  AppendTlv(signedData, 0x31, {});                           // no signers
  std::string contentInfo = Tlv(0x06, kSignedData) + Tlv(0xa0, Tlv(0x30, signedData));
  return Tlv(0x30, contentInfo);
}

std::string Base64Lines(std::string_view data) {
  const std::string b64 = base::Base64Encode(data);
  std::string out;
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\r\n";
  }
  return out;
}

}  // namespace strandel::devctl
