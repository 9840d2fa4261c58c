// Reading EST answers: certs-only PKCS#7 (RFC 5652 SignedData without
// signers), base64 with line breaks or raw DER. A deliberately small DER
// reader: only the elements the answer needs, definite lengths only, every
// length checked against what is left.

#include <openssl/x509.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "certmgr/certmgr.h"

namespace strandel::certmgr {
namespace {

struct Element {
  uint8_t cls = 0;  // 0 universal, 1 application, 2 context, 3 private
  bool constructed = false;
  uint32_t tag = 0;
  std::string_view content;
  std::string_view whole;  // header and content
};

// Reads one element from the front of `in` and advances it.
base::Result<Element> ReadElement(std::string_view& in) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
  if (in.size() < 2) return base::Error("asn1: syntax error: data truncated");
  Element e;
  const uint8_t first = byte(0);
  e.cls = static_cast<uint8_t>(first >> 6);
  e.constructed = (first & 0x20) != 0;
  size_t pos = 1;
  e.tag = first & 0x1fu;
  if (e.tag == 0x1f) {
    // High tag numbers: base-128, no leading zero group, bounded width.
    e.tag = 0;
    for (int n = 0;; ++n) {
      if (pos >= in.size()) return base::Error("asn1: syntax error: data truncated");
      const uint8_t b = byte(pos++);
      if (n == 0 && b == 0x80) return base::Error("asn1: structure error: non-minimal tag");
      if (n >= 4) return base::Error("asn1: structure error: base 128 integer too large");
      e.tag = (e.tag << 7) | (b & 0x7fu);
      if ((b & 0x80) == 0) break;
    }
    if (e.tag < 0x1f) return base::Error("asn1: structure error: non-minimal tag");
  }
  if (pos >= in.size()) return base::Error("asn1: syntax error: data truncated");
  const uint8_t lenByte = byte(pos++);
  size_t length = 0;
  if ((lenByte & 0x80) == 0) {
    length = lenByte;
  } else {
    const size_t count = lenByte & 0x7fu;
    if (count == 0) return base::Error("asn1: syntax error: indefinite length found (not DER)");
    if (count > 4) return base::Error("asn1: structure error: length too large");
    for (size_t i = 0; i < count; ++i) {
      if (pos >= in.size()) return base::Error("asn1: syntax error: data truncated");
      const uint8_t b = byte(pos++);
      if (i == 0 && b == 0) return base::Error("asn1: structure error: superfluous leading zeros in length");
      length = (length << 8) | b;
    }
    if (length < 0x80) return base::Error("asn1: structure error: non-minimal length");
  }
  if (length > in.size() - pos) return base::Error("asn1: syntax error: data truncated");
  e.content = in.substr(pos, length);
  e.whole = in.substr(0, pos + length);
  in.remove_prefix(pos + length);
  return e;
}

base::Result<Element> Expect(std::string_view& in, uint8_t cls, bool constructed, uint32_t tag,
                             const char* what) {
  auto e = ReadElement(in);
  if (!e) return e;
  if (e->cls != cls || e->constructed != constructed || e->tag != tag) {
    return base::Error(std::string("asn1: structure error: tags don't match (") + what + ")");
  }
  return e;
}

constexpr bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Strict standard base64 with padding, where only CR and LF may appear
// between characters; nullopt for anything else.
std::optional<std::string> DecodeStrictBase64(std::string_view body) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c == '\r' || c == '\n') continue;
    compact.push_back(c);
  }
  if (compact.empty() || compact.size() % 4 != 0) return std::nullopt;
  const size_t pad = compact.find('=');
  if (pad != std::string::npos) {
    if (compact.size() - pad > 2) return std::nullopt;
    for (size_t i = pad; i < compact.size(); ++i) {
      if (compact[i] != '=') return std::nullopt;
    }
  }
  for (size_t i = 0; i < (pad == std::string::npos ? compact.size() : pad); ++i) {
    if (!IsBase64Char(compact[i])) return std::nullopt;
  }
  auto decoded = base::Base64Decode(compact);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

std::string PemBlock(std::string_view type, std::string_view der) {
  const std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  return out;
}

base::Status ParseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return base::Error("x509: malformed certificate");
  const bool whole = p == reinterpret_cast<const unsigned char*>(der.data() + der.size());
  X509_free(cert);
  if (!whole) return base::Error("x509: trailing data");
  return base::Ok();
}

}  // namespace

base::Result<std::string> extractCertsFromPKCS7(std::string_view body) {
  std::optional<std::string> decoded = DecodeStrictBase64(body);
  std::string_view der = decoded ? std::string_view(*decoded) : body;

  // ContentInfo: SEQUENCE { contentType OID, [0] EXPLICIT content OPTIONAL }.
  // The content type is not compared: servers label certs-only answers
  // inconsistently. Bytes after the structure are ignored.
  std::string_view data;
  {
    std::string_view in = der;
    auto outer = Expect(in, 0, true, 16, "ContentInfo");
    if (!outer) return base::Error::Wrap("pkcs7 parse outer", outer.error());
    std::string_view fields = outer->content;
    auto oid = Expect(fields, 0, false, 6, "content type");
    if (!oid) return base::Error::Wrap("pkcs7 parse outer", oid.error());
    if (!fields.empty()) {
      auto content = ReadElement(fields);
      if (!content) return base::Error::Wrap("pkcs7 parse outer", content.error());
      if (content->cls == 2 && content->tag == 0) {
        if (!content->constructed) {
          return base::Error::Wrap("pkcs7 parse outer",
                                   base::Error("asn1: structure error: explicit tag must be constructed"));
        }
        data = content->content;
      }
    }
  }

  // SignedData: SEQUENCE { version INTEGER, digestAlgorithms SET,
  // encapContentInfo, [0] IMPLICIT certificates OPTIONAL, ... }.
  std::vector<std::string_view> certs;
  {
    std::string_view in = data;
    auto wrap = [](const base::Error& e) { return base::Error::Wrap("pkcs7 parse SignedData", e); };
    auto sd = Expect(in, 0, true, 16, "SignedData");
    if (!sd) return wrap(sd.error());
    std::string_view fields = sd->content;
    auto version = Expect(fields, 0, false, 2, "version");
    if (!version) return wrap(version.error());
    if (version->content.empty()) return wrap(base::Error("asn1: syntax error: empty integer"));
    auto digests = Expect(fields, 0, true, 17, "digestAlgorithms");
    if (!digests) return wrap(digests.error());
    auto encap = ReadElement(fields);
    if (!encap) return wrap(encap.error());
    if (!fields.empty()) {
      std::string_view peek = fields;
      auto next = ReadElement(peek);
      if (!next) return wrap(next.error());
      if (next->cls == 2 && next->tag == 0 && next->constructed) {
        std::string_view list = next->content;
        while (!list.empty()) {
          auto cert = ReadElement(list);
          if (!cert) return wrap(cert.error());
          certs.push_back(cert->whole);
        }
      }
    }
  }

  std::string pem;
  for (std::string_view cert : certs) {
    if (auto st = ParseCertificate(cert); !st) return base::Error::Wrap("parse cert", st.error());
    pem += PemBlock("CERTIFICATE", cert);
  }
  return pem;
}

}  // namespace strandel::certmgr
