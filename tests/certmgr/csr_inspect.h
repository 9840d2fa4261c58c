#pragma once

// Reads a PKCS#10 request apart, field by field, so tests can say exactly
// what went on the wire. Shared by the unit and integration tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace strandel::testing {

struct CsrAttribute {
  std::string type;  // "OU", "CN", ...
  std::string value;
  int stringType;  // V_ASN1_PRINTABLESTRING, V_ASN1_UTF8STRING, ...
};

struct CsrExtension {
  std::string oid;
  bool critical;
  std::string valueDer;
};

struct CsrFields {
  bool parsed = false;
  bool signatureValid = false;
  long version = -1;
  std::vector<std::vector<CsrAttribute>> subject;  // one inner list per relative distinguished name
  std::vector<CsrExtension> extensions;            // in request order
  std::vector<std::string> sanUris;
  std::vector<std::string> sanOther;      // any non-URI alternative name
  std::vector<std::string> extKeyUsages;  // OIDs
  std::string signatureAlgorithm;         // OID
  std::string keyType;                    // "EC"
  std::string curve;                      // "prime256v1"
  std::string publicKeyDer;
};

inline std::string OidText(const ASN1_OBJECT* o) {
  char buf[128];
  OBJ_obj2txt(buf, sizeof buf, o, 1);
  return buf;
}

inline CsrFields InspectCsr(const std::string& der) {
  CsrFields f;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
  if (req == nullptr) return f;
  f.parsed = p == reinterpret_cast<const unsigned char*>(der.data() + der.size());
  f.version = X509_REQ_get_version(req);

  const X509_NAME* name = X509_REQ_get_subject_name(req);
  int lastSet = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int set = X509_NAME_ENTRY_set(e);
    if (set != lastSet) f.subject.emplace_back();
    lastSet = set;
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    f.subject.back().push_back({OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e))),
                                std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                            static_cast<size_t>(ASN1_STRING_length(s))),
                                ASN1_STRING_type(s)});
  }

  STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(req);
  for (int i = 0; exts != nullptr && i < sk_X509_EXTENSION_num(exts); ++i) {
    X509_EXTENSION* ext = sk_X509_EXTENSION_value(exts, i);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(ext);
    f.extensions.push_back({OidText(X509_EXTENSION_get_object(ext)), X509_EXTENSION_get_critical(ext) != 0,
                            std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                        static_cast<size_t>(ASN1_STRING_length(v)))});
    const int nid = OBJ_obj2nid(X509_EXTENSION_get_object(ext));
    if (nid == NID_subject_alt_name) {
      auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
      for (int j = 0; names != nullptr && j < sk_GENERAL_NAME_num(names); ++j) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, j);
        if (gn->type == GEN_URI) {
          f.sanUris.emplace_back(
              reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.uniformResourceIdentifier)),
              static_cast<size_t>(ASN1_STRING_length(gn->d.uniformResourceIdentifier)));
        } else {
          f.sanOther.push_back("type " + std::to_string(gn->type));
        }
      }
      GENERAL_NAMES_free(names);
    } else if (nid == NID_ext_key_usage) {
      auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509V3_EXT_d2i(ext));
      for (int j = 0; eku != nullptr && j < sk_ASN1_OBJECT_num(eku); ++j) {
        f.extKeyUsages.push_back(OidText(sk_ASN1_OBJECT_value(eku, j)));
      }
      EXTENDED_KEY_USAGE_free(eku);
    }
  }
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);

  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, nullptr, &alg);
  const ASN1_OBJECT* algOid = nullptr;
  X509_ALGOR_get0(&algOid, nullptr, nullptr, alg);
  f.signatureAlgorithm = OidText(algOid);

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req);
  if (pub != nullptr) {
    f.signatureValid = X509_REQ_verify(req, pub) == 1;
    f.keyType = EVP_PKEY_get0_type_name(pub);
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(pub, group, sizeof group, &len) == 1) f.curve = group;
    unsigned char* kd = nullptr;
    const int n = i2d_PUBKEY(pub, &kd);
    if (n > 0) f.publicKeyDer.assign(reinterpret_cast<char*>(kd), static_cast<size_t>(n));
    OPENSSL_free(kd);
  }
  X509_REQ_free(req);
  return f;
}

// The SubjectPublicKeyInfo DER of a PEM private key or certificate, to show
// that files on disk belong together.
inline std::string PublicKeyOfPrivatePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return {};
  unsigned char* kd = nullptr;
  const int n = i2d_PUBKEY(key, &kd);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(kd), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(kd);
  EVP_PKEY_free(key);
  return out;
}

inline std::string PublicKeyOfCertPem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) return {};
  unsigned char* kd = nullptr;
  const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &kd);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(kd), static_cast<size_t>(n)) : std::string();
  OPENSSL_free(kd);
  X509_free(cert);
  return out;
}

}  // namespace strandel::testing
