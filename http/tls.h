// TLS for the client (internal): a verifying client context and the handshake that checks the
// peer's name or address.
#pragma once

#include <chrono>
#include <string>

#include "http/connection.h"

namespace kiv::http {

// Verifies peers against the system store (or SSL_CERT_FILE / SSL_CERT_DIR), TLS 1.2 at least.
void setUpTlsClient(asio::ssl::context& tls);

Result<> tlsHandshake(const Context& ctx, Connection& c, asio::ssl::context& tls, const std::string& host,
                      std::chrono::milliseconds timeout);

}  // namespace kiv::http
