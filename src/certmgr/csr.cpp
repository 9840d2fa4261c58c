// The enrolment key and certificate request.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "base/openssl_ptr.h"
#include "certmgr/certmgr.h"

namespace strandel::certmgr {
namespace {

using base::ossl::BioPtr;
using base::ossl::BitsPtr;
using base::ossl::EkuPtr;
using base::ossl::ExtPtr;
using base::ossl::ExtStackPtr;
using base::ossl::NamesPtr;
using base::ossl::PkeyPtr;
using base::ossl::ReqPtr;

base::Error SslError(const char* what) {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return base::Error(std::string(what) + (reason != nullptr ? std::string(": ") + reason : std::string()));
}

// The attribute string types a DER encoder picks by default: PrintableString
// when every character allows it, UTF8String otherwise.
bool IsPrintableString(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    c == '\'' || c == '(' || c == ')' || c == '+' || c == ',' || c == '-' || c == '.' ||
                    c == '/' || c == ':' || c == '=' || c == '?';
    if (!ok) return false;
  }
  return true;
}

bool AddNameEntry(X509_NAME* name, int nid, const std::string& value, int set) {
  const int type = IsPrintableString(value) ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
  return X509_NAME_add_entry_by_NID(name, nid, type, reinterpret_cast<const unsigned char*>(value.data()),
                                    static_cast<int>(value.size()), -1, set) == 1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The URI rules the request's subject alternative name must satisfy: no
// control characters, well-formed percent escapes.
base::Status CheckUri(const std::string& uri) {
  for (size_t i = 0; i < uri.size(); ++i) {
    const auto c = static_cast<unsigned char>(uri[i]);
    if (c < 0x20 || c == 0x7f) {
      return base::Error("parse " + base::Quote(uri) + ": invalid control character in URL");
    }
    if (c == '%') {
      if (i + 2 >= uri.size() || HexValue(uri[i + 1]) < 0 || HexValue(uri[i + 2]) < 0) {
        return base::Error("parse " + base::Quote(uri) + ": invalid URL escape " +
                           base::Quote(uri.substr(i, std::min<size_t>(3, uri.size() - i))));
      }
    }
  }
  return base::Ok();
}

base::Result<ExtPtr> MakeExtension(int nid, bool critical, void* value) {
  ExtPtr ext(X509V3_EXT_i2d(nid, critical ? 1 : 0, value));
  if (!ext) return SslError("encode extension");
  return ext;
}

base::Result<std::string> BuildRequest(EVP_PKEY* key, const std::string& serial, const std::string& uri) {
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return SslError("new request");

  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Both unit values share one relative distinguished name.
  if (!AddNameEntry(name, NID_organizationalUnitName, "openwifi_wss_switch", 0) ||
      !AddNameEntry(name, NID_organizationalUnitName, "owrt", -1)) {
    return SslError("subject");
  }
  if (!serial.empty() && !AddNameEntry(name, NID_commonName, serial, 0)) return SslError("subject");

  ExtStackPtr exts(sk_X509_EXTENSION_new_null());
  if (!exts) return SslError("extensions");

  NamesPtr names(GENERAL_NAMES_new());
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || gn == nullptr || ia5 == nullptr ||
      ASN1_STRING_set(ia5, uri.data(), static_cast<int>(uri.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_IA5STRING_free(ia5);
    return SslError("subject alternative name");
  }
  GENERAL_NAME_set0_value(gn, GEN_URI, ia5);
  if (sk_GENERAL_NAME_push(names.get(), gn) == 0) {
    GENERAL_NAME_free(gn);
    return SslError("subject alternative name");
  }

  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  ASN1_OBJECT* clientAuth = OBJ_nid2obj(NID_client_auth);
  if (!eku || clientAuth == nullptr || sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(clientAuth)) == 0) {
    return SslError("extended key usage");
  }

  // digitalSignature (bit 0) and keyEncipherment (bit 2).
  BitsPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1) {
    return SslError("key usage");
  }

  struct {
    int nid;
    bool critical;
    void* value;
  } const order[] = {
      {NID_subject_alt_name, false, names.get()},
      {NID_ext_key_usage, false, eku.get()},
      {NID_key_usage, true, usage.get()},
  };
  for (const auto& e : order) {
    auto ext = MakeExtension(e.nid, e.critical, e.value);
    if (!ext) return ext.error();
    if (sk_X509_EXTENSION_push(exts.get(), ext->get()) == 0) return SslError("extensions");
    static_cast<void>(ext->release());  // the stack owns it now
  }
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) return SslError("extensions");
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return SslError("public key");
  if (X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) return SslError("sign");

  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return SslError("encode");
  std::string out(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

base::Result<KeyAndCSR> generateKeyAndCSR(const std::string& serial) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::Error::Wrap("generate private key", SslError("EC key generation failed"));

  std::string uri = "urn:mac:";
  for (char c : serial) {
    if (c != ':') uri.push_back(c);
  }
  if (auto st = CheckUri(uri); !st) return base::Error::Wrap("parse mac urn", st.error());

  auto der = BuildRequest(key.get(), serial, uri);
  if (!der) return base::Error::Wrap("create CSR", der.error());

  // What goes on the wire is the request as parsed back, proving it is
  // well-formed before any file is written.
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  ReqPtr parsed(d2i_X509_REQ(nullptr, &p, static_cast<long>(der->size())));
  if (!parsed || p != reinterpret_cast<const unsigned char*>(der->data() + der->size())) {
    return base::Error::Wrap("parse CSR", SslError("malformed certificate request"));
  }

  BioPtr bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Error::Wrap("marshal private key", SslError("encode PKCS#8"));
  }
  char* mem = nullptr;
  const long len = BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &mem);
  KeyAndCSR out;
  out.keyPem.assign(mem, static_cast<size_t>(len));
  out.csrDer = std::move(*der);
  return out;
}

}  // namespace strandel::certmgr
