// GnuTLS set-up for QUIC connections (client and test-server sides). Internal to the QUIC layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>

#include "kestrin/result.hpp"

namespace kestrin::quic::detail {

// Certificate credentials shared by the sessions that use them.
class Credentials {
public:
    Credentials() = default;
    ~Credentials();
    Credentials(const Credentials&) = delete;
    Credentials& operator=(const Credentials&) = delete;

    gnutls_certificate_credentials_t get() const { return cred_; }

    // Client: trust anchors from `trust_file` when set; else the file named by SSL_CERT_FILE
    // when that is set; else the system's trusted roots.
    static Result<std::shared_ptr<Credentials>> client(const std::optional<std::string>& trust_file);
    // Server: one certificate chain (PEM) and its key (PEM).
    static Result<std::shared_ptr<Credentials>> server(const std::string& cert_file, const std::string& key_file);

private:
    gnutls_certificate_credentials_t cred_ = nullptr;
};

// Owns a gnutls_session_t.
class Session {
public:
    Session() = default;
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    gnutls_session_t get() const { return s_; }

    // TLS 1.3 only, the eleven signature schemes in order, one mandatory ALPN identifier,
    // verification of the chain, of the validity periods, of the server-auth purpose and of
    // the server name (DNS name or IP address text). SNI is sent for DNS names only.
    static Result<std::unique_ptr<Session>> client(std::shared_ptr<Credentials> cred, const std::string& alpn,
                                                   const std::string& server_name);
    // A test server offering `alpns` (ALPN mandatory), recording the client's offered
    // signature schemes into `*client_schemes`.
    static Result<std::unique_ptr<Session>> server(std::shared_ptr<Credentials> cred,
                                                   const std::vector<std::string>& alpns,
                                                   std::vector<std::uint16_t>* client_schemes);

private:
    gnutls_session_t s_ = nullptr;
    std::shared_ptr<Credentials> cred_;
    std::string verify_name_;  // GnuTLS keeps pointers to these two, not copies
    gnutls_typed_vdata_st checks_[2]{};
};

// The client's priority string: TLS 1.3 and the offered signature schemes in their order.
extern const char* const client_priority;

// Text of a failed certificate verification ("The certificate is NOT trusted. ..."), or empty
// when the peer's certificate was not refused.
std::string verification_failure(gnutls_session_t session);

// "no_application_protocol"-style description of a TLS alert.
std::string alert_text(std::uint8_t alert);

// Signature schemes listed in a ClientHello (the handshake message body, or the message with
// its 4-byte header); empty when it holds none or does not parse.
std::vector<std::uint16_t> parse_client_hello_schemes(const unsigned char* data, std::size_t size);

}  // namespace kestrin::quic::detail
