// EST answers: any body either fails with one of the known contexts or
// yields PEM text whose every block is a certificate that parses, and the
// same bytes in base64 give the same result.

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "certmgr/certmgr.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool StartsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

// True when the body cannot be read as base64 text, so it is taken as DER.
bool PlainlyBinary(std::string_view body) {
  for (char c : body) {
    const bool b64 = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '/' || c == '=' || c == '\r' || c == '\n';
    if (!b64) return true;
  }
  return false;
}

size_t CountCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  size_t n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  return n;
}

size_t CountBlocks(const std::string& pem) {
  size_t n = 0;
  for (size_t pos = 0; (pos = pem.find("-----BEGIN CERTIFICATE-----\n", pos)) != std::string::npos; ++pos)
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto pem = strandel::certmgr::extractCertsFromPKCS7(body);
  if (!pem) {
    const std::string& m = pem.error().Message();
    Check(StartsWith(m, "pkcs7 parse outer: ") || StartsWith(m, "pkcs7 parse SignedData: ") ||
          StartsWith(m, "parse cert: "));
    return 0;
  }
  Check(CountCertificates(*pem) == CountBlocks(*pem));
  // A DER body and its base64 form are the same answer.
  if (PlainlyBinary(body)) {
    auto again = strandel::certmgr::extractCertsFromPKCS7(strandel::base::Base64Encode(body));
    Check(again.ok() && *again == *pem);
  }
  return 0;
}
