/*
 * Configures a verifying TLS client context and runs the handshake on a connected socket, setting
 * the peer name or address to check before it starts.
 */
#include "http/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace kiv::http {

void setUpTlsClient(asio::ssl::context& tls) {
    tls.set_verify_mode(asio::ssl::verify_peer);
    // The system store; OpenSSL takes SSL_CERT_FILE and SSL_CERT_DIR over it when they are set.
    boost::system::error_code ec;
    tls.set_default_verify_paths(ec);
    SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
}

Result<> tlsHandshake(const Context& ctx, Connection& c, asio::ssl::context& tls, const std::string& host,
                      std::chrono::milliseconds timeout) {
    // The stream holds a reference to c.sock, so it is valid only while c lives.
    c.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c.sock, tls);
    SSL* ssl = c.tls->native_handle();
    // An IP literal is checked against the certificate's IP addresses and not sent as SNI, which
    // carries only host names; a name is sent as SNI and checked against the certificate's names.
    if (isIpLiteral(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl, host.c_str());
        SSL_set1_host(ssl, host.c_str());
    }
    bool done = false;
    boost::system::error_code ec;
    c.tls->async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code e) { ec = e; done = true; });
    auto r = c.wait(ctx, Clock::now() + timeout, done, ec, "net/http: TLS handshake timeout");
    if (!r) {
        // The verify result is read first, so a certificate failure is reported with its reason
        // rather than as a bare handshake error.
        long v = SSL_get_verify_result(ssl);
        if (v != X509_V_OK) return fail("tls: failed to verify certificate: " + std::string(X509_verify_cert_error_string(v)));
        return fail("tls: " + r.error().msg);
    }
    return {};
}

}  // namespace kiv::http
