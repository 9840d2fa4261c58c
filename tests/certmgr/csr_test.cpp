#include <gtest/gtest.h>

#include "certmgr/certmgr.h"
#include "certmgr/csr_inspect.h"

namespace strandel::certmgr {
namespace {

TEST(GenerateKeyAndCSRTest, RequestFieldByField) {
  auto kc = generateKeyAndCSR("aa:bb:cc:dd:ee:ff");
  ASSERT_TRUE(kc.ok()) << kc.error().Message();
  const auto f = testing::InspectCsr(kc->csrDer);
  ASSERT_TRUE(f.parsed);
  EXPECT_TRUE(f.signatureValid);
  EXPECT_EQ(f.version, 0);

  // Two unit values in one relative distinguished name, then the common
  // name with its colons; nothing else.
  ASSERT_EQ(f.subject.size(), 2u);
  ASSERT_EQ(f.subject[0].size(), 2u);
  std::vector<std::string> units;
  for (const auto& a : f.subject[0]) {
    EXPECT_EQ(a.type, "OU");
    units.push_back(a.value);
  }
  std::sort(units.begin(), units.end());
  EXPECT_EQ(units, (std::vector<std::string>{"openwifi_wss_switch", "owrt"}));
  for (const auto& a : f.subject[0]) {
    // "_" is not a PrintableString character.
    EXPECT_EQ(a.stringType, a.value == "owrt" ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING) << a.value;
  }
  ASSERT_EQ(f.subject[1].size(), 1u);
  EXPECT_EQ(f.subject[1][0].type, "CN");
  EXPECT_EQ(f.subject[1][0].value, "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(f.subject[1][0].stringType, V_ASN1_PRINTABLESTRING);

  // Subject alternative name, extended key usage, key usage, in that order.
  ASSERT_EQ(f.extensions.size(), 3u);
  EXPECT_EQ(f.extensions[0].oid, "2.5.29.17");
  EXPECT_FALSE(f.extensions[0].critical);
  EXPECT_EQ(f.extensions[1].oid, "2.5.29.37");
  EXPECT_FALSE(f.extensions[1].critical);
  EXPECT_EQ(f.extensions[2].oid, "2.5.29.15");
  EXPECT_TRUE(f.extensions[2].critical);
  // A bit string of three bits, 1 0 1: digital signature and key encipherment.
  EXPECT_EQ(f.extensions[2].valueDer, std::string("\x03\x02\x05\xa0", 4));
  EXPECT_EQ(f.sanUris, (std::vector<std::string>{"urn:mac:aabbccddeeff"}));
  EXPECT_TRUE(f.sanOther.empty());
  EXPECT_EQ(f.extKeyUsages, (std::vector<std::string>{"1.3.6.1.5.5.7.3.2"}));

  EXPECT_EQ(f.signatureAlgorithm, "1.2.840.10045.4.3.2");  // ECDSA with SHA-256
  EXPECT_EQ(f.keyType, "EC");
  EXPECT_EQ(f.curve, "prime256v1");

  // The key is PKCS#8 and belongs to the request.
  EXPECT_EQ(kc->keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(testing::PublicKeyOfPrivatePem(kc->keyPem), f.publicKeyDer);
}

TEST(GenerateKeyAndCSRTest, SerialForms) {
  struct Case {
    std::string serial;
    bool ok;
    std::string cn;  // empty: no common name at all
    std::string uri;
    std::string error;
  };
  const Case cases[] = {
      {"SN-12345", true, "SN-12345", "urn:mac:SN-12345", ""},
      {"AA:BB:CC:00:11:22", true, "AA:BB:CC:00:11:22", "urn:mac:AABBCC001122", ""},
      {"", true, "", "urn:mac:", ""},
      {"ab%zz", false, "", "", "parse mac urn: parse \"urn:mac:ab%zz\": invalid URL escape \"%zz\""},
      {"ab\ncd", false, "", "", "parse mac urn: parse \"urn:mac:ab\\ncd\": invalid control character in URL"},
  };
  for (const auto& c : cases) {
    auto kc = generateKeyAndCSR(c.serial);
    ASSERT_EQ(kc.ok(), c.ok) << c.serial;
    if (!c.ok) {
      EXPECT_EQ(kc.error().Message(), c.error);
      continue;
    }
    const auto f = testing::InspectCsr(kc->csrDer);
    EXPECT_EQ(f.sanUris, (std::vector<std::string>{c.uri})) << c.serial;
    if (c.cn.empty()) {
      EXPECT_EQ(f.subject.size(), 1u) << c.serial;
    } else {
      ASSERT_EQ(f.subject.size(), 2u) << c.serial;
      EXPECT_EQ(f.subject[1][0].value, c.cn);
    }
  }
}

TEST(GenerateKeyAndCSRTest, EveryCallMakesANewKey) {
  auto a = generateKeyAndCSR("x");
  auto b = generateKeyAndCSR("x");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->keyPem, b->keyPem);
}

}  // namespace
}  // namespace strandel::certmgr
