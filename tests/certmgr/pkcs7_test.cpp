#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base/device.h"
#include "base/encoding.h"
#include "certmgr/certmgr.h"
#include "devctl/ca.h"
#include "testutil/testutil.h"

namespace strandel::certmgr {
namespace {

struct Authorities {
  testing::TempDir dir;
  std::vector<std::string> ders;
  Authorities(int n) {
    for (int i = 0; i < n; ++i) {
      auto ca = devctl::CertAuthority::LoadOrCreate(dir.Join("ca" + std::to_string(i)));
      ders.push_back(ca->CertDer());
    }
  }
};

std::vector<std::string> PemBlocksAsDer(const std::string& pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    out.emplace_back(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  return out;
}

TEST(ExtractCertsTest, Base64WithLineBreaksAndRawDerGiveTheSamePem) {
  Authorities cas(1);
  const std::string der = *devctl::CertsOnlyPKCS7(cas.ders);
  auto fromDer = extractCertsFromPKCS7(der);
  auto fromB64 = extractCertsFromPKCS7(devctl::Base64Lines(der));
  std::string lfOnly = base::Base64Encode(der);
  for (size_t i = 76; i < lfOnly.size(); i += 77) lfOnly.insert(i, "\n");
  auto fromLf = extractCertsFromPKCS7(lfOnly + "\n");
  ASSERT_TRUE(fromDer.ok()) << fromDer.error().Message();
  ASSERT_TRUE(fromB64.ok()) << fromB64.error().Message();
  ASSERT_TRUE(fromLf.ok()) << fromLf.error().Message();
  EXPECT_EQ(*fromDer, *fromB64);
  EXPECT_EQ(*fromDer, *fromLf);
  EXPECT_EQ(PemBlocksAsDer(*fromDer), cas.ders);
  // PEM bodies in lines of 64 characters.
  EXPECT_EQ(fromDer->rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  const size_t firstLineEnd = fromDer->find('\n', 28);
  EXPECT_EQ(firstLineEnd - 28, 64u);
}

TEST(ExtractCertsTest, KeepsEveryCertificateInOrder) {
  Authorities cas(3);
  auto pem = extractCertsFromPKCS7(*devctl::CertsOnlyPKCS7(cas.ders));
  ASSERT_TRUE(pem.ok()) << pem.error().Message();
  EXPECT_EQ(PemBlocksAsDer(*pem), cas.ders);

  auto none = extractCertsFromPKCS7(*devctl::CertsOnlyPKCS7({}));
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, "");

  // Bytes after the structure do not matter.
  auto trailing = extractCertsFromPKCS7(*devctl::CertsOnlyPKCS7(cas.ders) + std::string("\0\0junk", 6));
  ASSERT_TRUE(trailing.ok()) << trailing.error().Message();
  EXPECT_EQ(*trailing, *pem);
}

TEST(ExtractCertsTest, AnswersEncodedByOpenSSL) {
  // Seeds of the PKCS#7 fuzzer, made with "openssl crl2pkcs7 -nocrl".
  const std::string dir = std::string(STRANDEL_SOURCE_DIR) + "/fuzz/corpus/pkcs7/";
  struct Case {
    const char* file;
    size_t certs;
  };
  for (const Case& c : {Case{"one-cert.der", 1}, Case{"one-cert-base64-crlf.txt", 1},
                        Case{"three-certs.der", 3}, Case{"no-certs.der", 0}}) {
    auto body = base::ReadWholeFile(dir + c.file);
    ASSERT_TRUE(body.ok()) << c.file;
    auto pem = extractCertsFromPKCS7(*body);
    ASSERT_TRUE(pem.ok()) << c.file << ": " << pem.error().Message();
    EXPECT_EQ(PemBlocksAsDer(*pem).size(), c.certs) << c.file;
  }
}

TEST(ExtractCertsTest, Failures) {
  Authorities cas(1);
  std::string badCert = *devctl::CertsOnlyPKCS7({std::string("\x30\x03\x02\x01\x01", 5)});

  struct Case {
    const char* name;
    std::string body;
    std::string prefix;
  };
  const Case cases[] = {
      {"empty body", "", "pkcs7 parse outer: "},
      {"text", "hello, world", "pkcs7 parse outer: "},
      {"truncated", std::string("\x30\x82\x01\x00\x06", 5), "pkcs7 parse outer: "},
      {"indefinite length", std::string("\x30\x80\x06\x01\x01\x00\x00", 7), "pkcs7 parse outer: "},
      {"no content", std::string("\x30\x03\x06\x01\x01", 5), "pkcs7 parse SignedData: "},
      {"content not a sequence", std::string("\x30\x08\x06\x01\x01\xa0\x03\x02\x01\x01", 10),
       "pkcs7 parse SignedData: "},
      {"certificate that is not one", badCert, "parse cert: "},
  };
  for (const auto& c : cases) {
    auto r = extractCertsFromPKCS7(c.body);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().Message();
  }
}

}  // namespace
}  // namespace strandel::certmgr
