#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "base/device.h"
#include "net/tls_native.h"

namespace strandel::net {

// A set of trusted certificates that several contexts may point at. The
// system roots are hundreds of parsed certificates; contexts built with the
// same roots and the same CA text (a fleet of simulated devices enrolled
// with one controller) share one store instead of a copy each. Not in an
// unnamed namespace: TlsContext::Impl, which has linkage, holds one.
struct TrustSet {
  TrustSet() = default;
  TrustSet(const TrustSet&) = delete;
  TrustSet& operator=(const TrustSet&) = delete;
  ~TrustSet() { X509_STORE_free(store); }

  X509_STORE* store = nullptr;
  int added = 0;
  std::optional<base::Error> systemRootsError;
};

struct TlsContext::Impl {
  Impl() : ctx(boost::asio::ssl::context::tls_client) {}
  boost::asio::ssl::context ctx;
  bool verifyPeer = true;
  // Keeps the shared store alive while this context may verify a peer.
  std::shared_ptr<TrustSet> trust;
};

namespace {

// The newest OpenSSL error queue entry as text, and the queue cleared so the
// next operation starts clean.
std::string OpenSslErrorText(const char* fallback) {
  const unsigned long code = ERR_peek_last_error();
  std::string text = fallback;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(code);
    text = reason != nullptr ? reason : buf;
  }
  ERR_clear_error();
  return text;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Every CERTIFICATE block of a PEM text that parses, in order. A damaged
// block is skipped and the search goes on after it.
std::vector<X509Ptr> PemCertificates(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::vector<X509Ptr> out;
  size_t pos = 0;
  while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
    const size_t end = pem.find(kEnd, pos + kBegin.size());
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(pos, end + kEnd.size() - pos);
    BioPtr bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
    if (bio) {
      X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      if (cert) out.push_back(std::move(cert));
    }
    pos = end + kEnd.size();
  }
  ERR_clear_error();
  return out;
}

int AddTrusted(X509_STORE* store, std::string_view pem) {
  int added = 0;
  for (const auto& cert : PemCertificates(pem)) {
    // A certificate already in the store is not an error worth reporting.
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

// OpenSSL fills a certificate's extension cache (key identifiers, CA flag)
// the first time a verification looks at it, and checks whether that was
// done before taking the certificate's lock. Filling every cache here, before
// the store is handed to anyone, leaves handshakes on other threads only
// reading these certificates.
void WarmExtensionCaches(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)); cert != nullptr) {
      X509_check_purpose(cert, -1, 0);
    }
  }
  ERR_clear_error();
}

// The store for these roots and this CA text: the one a living context
// already uses, else a new one. Built under the lock, so contexts built at
// the same moment wait for one build instead of making their own. Empty
// when OpenSSL cannot allocate a store.
std::shared_ptr<TrustSet> SharedTrust(bool systemRoots, const std::string& pem) {
  static std::mutex mu;
  // Entries of released stores are dropped as new ones come in, so the map
  // holds at most the sets in use plus one.
  static auto* sets = new std::map<std::string, std::weak_ptr<TrustSet>>;
  std::string key(1, systemRoots ? '1' : '0');
  key += pem;
  std::lock_guard lock(mu);
  if (auto it = sets->find(key); it != sets->end()) {
    if (auto live = it->second.lock()) return live;
  }
  std::erase_if(*sets, [](const auto& entry) { return entry.second.expired(); });
  auto set = std::make_shared<TrustSet>();
  set->store = X509_STORE_new();
  if (set->store == nullptr) return nullptr;
  if (systemRoots && X509_STORE_set_default_paths(set->store) != 1) {
    set->systemRootsError = base::Error("load system roots: " + OpenSslErrorText("failed"));
  }
  set->added = AddTrusted(set->store, pem);
  WarmExtensionCaches(set->store);
  (*sets)[key] = set;
  return set;
}

// Loads the leaf, its chain and the key fully before touching the context,
// so a half-loaded pair never reaches a handshake. Error texts name the file
// and the OpenSSL reason, never key material.
base::Status LoadClientCertificate(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  auto certPem = base::ReadWholeFile(certFile);
  if (!certPem) return certPem.error();
  auto keyPem = base::ReadWholeFile(keyFile);
  if (!keyPem) return keyPem.error();

  auto chain = PemCertificates(*certPem);
  if (chain.empty()) return base::Error("no certificate found in " + certFile);

  BioPtr keyBio(BIO_new_mem_buf(keyPem->data(), static_cast<int>(keyPem->size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM text held the key; do not leave copies of it around.
  OPENSSL_cleanse(keyPem->data(), keyPem->size());
  if (!key) return base::Error("no private key found in " + keyFile + ": " + OpenSslErrorText("bad PEM"));
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return base::Error("private key in " + keyFile + " does not match certificate in " + certFile);
  }
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return base::Error("use client certificate: " + OpenSslErrorText("failed"));
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    // add1 takes its own reference.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
      return base::Error("add certificate chain: " + OpenSslErrorText("failed"));
    }
  }
  return base::Ok();
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

void TlsContext::ReleaseTrustStore() const {
  X509_STORE* empty = X509_STORE_new();
  if (empty == nullptr) return;
  SSL_CTX_set_cert_store(impl_->ctx.native_handle(), empty);
  impl_->trust.reset();
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The store was hundreds of small blocks in the middle of the heap; glibc
  // returns such pages to the system only when asked. (Under a sanitizer
  // glibc's allocator holds nothing and was never set up: fleet devices
  // trimming it at once would race on setting it up.)
  malloc_trim(0);
#endif
}

bool TlsContext::VerifyPeer() const { return impl_->verifyPeer; }

base::Result<TlsContext> BuildTlsContext(const TlsOptions& options, TlsReport* report) {
  TlsReport local;
  TlsReport& rep = report != nullptr ? *report : local;
  rep = TlsReport{};

  std::shared_ptr<TlsContext::Impl> impl;
  try {
    impl = std::make_shared<TlsContext::Impl>();
  } catch (const std::exception& e) {
    return base::Error(std::string("create TLS context: ") + e.what());
  }
  SSL_CTX* ctx = impl->ctx.native_handle();
  impl->verifyPeer = options.verifyPeer;

  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return base::Error("set minimum TLS version: " + OpenSslErrorText("failed"));
  }
  // No renegotiation and no compression: neither is needed, both have a
  // history of attacks.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // A session sits idle most of the time; its 2 x ~17 KiB record buffers
  // are taken only while a record is in flight.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);

  if (options.verifyPeer) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Every trusted certificate is an anchor in its own right: a
    // controller's CA file may hold only the CA that issued its server
    // certificate, without the root above it, and a chain that reaches a
    // certificate of the file is as good as one that reaches a root.
    X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx), X509_V_FLAG_PARTIAL_CHAIN);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }

  std::string pem;
  if (!options.caFile.empty()) {
    auto file = base::ReadWholeFile(options.caFile);
    if (file) {
      pem = std::move(*file);
    } else {
      rep.caFileError = file.error();
    }
  }
  // The file's blocks and the text's are one trust set; a line break keeps
  // a file without a final newline from joining its last block to the next.
  if (!options.caPem.empty()) pem += "\n" + options.caPem;
  impl->trust = SharedTrust(options.verifyPeer && options.systemRoots, pem);
  if (!impl->trust) return base::Error("create certificate store: " + OpenSslErrorText("failed"));
  if (impl->trust->systemRootsError) rep.systemRootsError = impl->trust->systemRootsError;
  rep.caCertsAdded = impl->trust->added;
  SSL_CTX_set1_cert_store(ctx, impl->trust->store);

  if (!options.certFile.empty() || !options.keyFile.empty()) {
    auto st = LoadClientCertificate(ctx, options.certFile, options.keyFile);
    if (st) {
      rep.clientCertLoaded = true;
    } else {
      rep.clientCertError = st.error();
    }
  }
  ERR_clear_error();
  return TlsContext(std::move(impl));
}

boost::asio::ssl::context& AsioContext(const TlsContext& tls) { return tls.Internals().ctx; }

base::Status PrepareClientSsl(SSL* ssl, const TlsContext& tls, std::string_view hostView) {
  const std::string host(hostView);
  const bool ip = IsIpLiteral(host);
  if (!ip && !host.empty() &&
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(host.c_str())) != 1) {
    return base::Error("set server name: " + OpenSslErrorText("failed"));
  }
  if (!tls.VerifyPeer()) return base::Ok();
  // An empty expected name would switch the name check off.
  if (host.empty()) return base::Error("no host name to verify the peer against");
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int rc = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str())
                    : X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  if (rc != 1) return base::Error("set expected peer name: " + OpenSslErrorText("failed"));
  return base::Ok();
}

}  // namespace strandel::net
