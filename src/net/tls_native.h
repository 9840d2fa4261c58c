#pragma once

// The native side of net::TlsContext, for code that builds Asio/Beast SSL
// streams (the HTTPS client, the WebSocket adapter). Include it only from
// .cpp files in src/net or tools: it pulls in Asio.
//
// Use:
//   boost::asio::ssl::stream<...> s(executor, net::AsioContext(tls));
//   if (auto st = net::PrepareClientSsl(s.native_handle(), tls, host); !st) ...
//   s.async_handshake(boost::asio::ssl::stream_base::client, ...);

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <string_view>

#include "base/error.h"
#include "net/tls.h"

namespace strandel::net {

boost::asio::ssl::context& AsioContext(const TlsContext& tls);

// Per-connection settings for a connection to `host` (a DNS name or an IP
// literal, without brackets or port): SNI for names (never for IP
// literals), and, when the context verifies peers, the certificate name
// check (DNS name, or IP address SAN for literals). Call before the
// handshake.
[[nodiscard]] base::Status PrepareClientSsl(SSL* ssl, const TlsContext& tls, std::string_view host);

}  // namespace strandel::net
