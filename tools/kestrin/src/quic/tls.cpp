#include "quic/tls.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <string_view>

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace kestrin::quic::detail {

const char* const client_priority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:"
    "+SIGN-RSA-SHA256:+SIGN-RSA-SHA384:+SIGN-RSA-SHA512:"
    "+SIGN-ECDSA-SECP256R1-SHA256:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-ECDSA-SECP521R1-SHA512:"
    "+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:"
    "+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448:"
    "%DISABLE_TLS13_COMPAT_MODE";

namespace {

const char* const server_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

Status load_trust_file(gnutls_certificate_credentials_t cred, const std::string& path) {
    const int n = gnutls_certificate_set_x509_trust_file(cred, path.c_str(), GNUTLS_X509_FMT_PEM);
    if (n < 0) return make_error("cannot load trusted certificates from " + path + ": " + gnutls_text(n));
    if (n == 0) return make_error("no trusted certificate found in " + path);
    return Ok{};
}

int client_hello_hook(gnutls_session_t session, unsigned int, unsigned, unsigned int incoming,
                      const gnutls_datum_t* msg) {
    if (incoming == 0 || msg == nullptr) return 0;
    auto* out = static_cast<std::vector<std::uint16_t>*>(gnutls_db_get_ptr(session));
    if (out != nullptr) *out = parse_client_hello_schemes(msg->data, msg->size);
    return 0;
}

}  // namespace

Credentials::~Credentials() {
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<Credentials>> Credentials::client(const std::optional<std::string>& trust_file) {
    auto c = std::make_shared<Credentials>();
    if (const int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) return make_error(gnutls_text(rv));
    if (trust_file) {
        if (auto st = load_trust_file(c->cred_, *trust_file); !st) return Error{st.error()};
        return c;
    }
    // GnuTLS has no SSL_CERT_FILE override of its own; the WebSocket client (OpenSSL) has one,
    // so both transports trust the same roots.
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr && *env != '\0') {
        if (auto st = load_trust_file(c->cred_, env); !st) return Error{"SSL_CERT_FILE: " + st.error()};
        return c;
    }
    const int n = gnutls_certificate_set_x509_system_trust(c->cred_);
    if (n < 0) return make_error("cannot load the system's trusted certificates: " + gnutls_text(n));
    return c;
}

Result<std::shared_ptr<Credentials>> Credentials::server(const std::string& cert_file, const std::string& key_file) {
    auto c = std::make_shared<Credentials>();
    if (const int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) return make_error(gnutls_text(rv));
    const int rv =
        gnutls_certificate_set_x509_key_file(c->cred_, cert_file.c_str(), key_file.c_str(), GNUTLS_X509_FMT_PEM);
    if (rv < 0) return make_error("cannot load " + cert_file + " / " + key_file + ": " + gnutls_text(rv));
    return c;
}

Session::~Session() {
    if (s_ != nullptr) gnutls_deinit(s_);
}

Result<std::unique_ptr<Session>> Session::client(std::shared_ptr<Credentials> cred, const std::string& alpn,
                                                 const std::string& server_name) {
    auto s = std::make_unique<Session>();
    s->cred_ = std::move(cred);
    int rv = gnutls_init(&s->s_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return make_error(gnutls_text(rv));
    if (ngtcp2_crypto_gnutls_configure_client_session(s->s_) != 0) {
        return make_error("cannot configure the TLS session for QUIC");
    }
    const char* where = nullptr;
    rv = gnutls_priority_set_direct(s->s_, client_priority, &where);
    if (rv != 0) return make_error("TLS configuration refused: " + gnutls_text(rv));
    rv = gnutls_credentials_set(s->s_, GNUTLS_CRD_CERTIFICATE, s->cred_->get());
    if (rv != 0) return make_error(gnutls_text(rv));

    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),  // NOLINT
                         static_cast<unsigned int>(alpn.size())};
    rv = gnutls_alpn_set_protocols(s->s_, &proto, 1, GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return make_error(gnutls_text(rv));

    // SNI carries DNS names only (RFC 6066); an address is still verified against the
    // certificate's IP entries.
    const bool is_address = [&] {
        unsigned char buf[16];
        return inet_pton(AF_INET, server_name.c_str(), buf) == 1 || inet_pton(AF_INET6, server_name.c_str(), buf) == 1;
    }();
    if (!is_address) {
        rv = gnutls_server_name_set(s->s_, GNUTLS_NAME_DNS, server_name.data(), server_name.size());
        if (rv != 0) return make_error(gnutls_text(rv));
    }
    s->verify_name_ = server_name;
    static const char server_auth_oid[] = GNUTLS_KP_TLS_WWW_SERVER;
    s->checks_[0] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(s->verify_name_.data()), 0};  // NOLINT
    s->checks_[1] = {GNUTLS_DT_KEY_PURPOSE_OID, reinterpret_cast<unsigned char*>(const_cast<char*>(server_auth_oid)),
                     0};  // NOLINT
    gnutls_session_set_verify_cert2(s->s_, s->checks_, 2, 0);
    return s;
}

Result<std::unique_ptr<Session>> Session::server(std::shared_ptr<Credentials> cred,
                                                 const std::vector<std::string>& alpns,
                                                 std::vector<std::uint16_t>* client_schemes) {
    auto s = std::make_unique<Session>();
    s->cred_ = std::move(cred);
    int rv = gnutls_init(&s->s_, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return make_error(gnutls_text(rv));
    if (ngtcp2_crypto_gnutls_configure_server_session(s->s_) != 0) {
        return make_error("cannot configure the TLS session for QUIC");
    }
    const char* where = nullptr;
    rv = gnutls_priority_set_direct(s->s_, server_priority, &where);
    if (rv != 0) return make_error(gnutls_text(rv));
    rv = gnutls_credentials_set(s->s_, GNUTLS_CRD_CERTIFICATE, s->cred_->get());
    if (rv != 0) return make_error(gnutls_text(rv));
    gnutls_certificate_server_set_request(s->s_, GNUTLS_CERT_IGNORE);

    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns) {
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),  // NOLINT
                          static_cast<unsigned int>(a.size())});
    }
    rv = gnutls_alpn_set_protocols(s->s_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (rv != 0) return make_error(gnutls_text(rv));

    if (client_schemes != nullptr) {
        gnutls_db_set_ptr(s->s_, client_schemes);
        gnutls_handshake_set_hook_function(s->s_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_PRE, client_hello_hook);
    }
    return s;
}

std::string verification_failure(gnutls_session_t session) {
    const unsigned status = gnutls_session_get_verify_cert_status(session);
    if (status == 0 || status == static_cast<unsigned>(-1)) return {};  // passed, or not checked
    gnutls_datum_t out{};
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) != 0) {
        return "certificate verification failed";
    }
    std::string text(reinterpret_cast<const char*>(out.data), out.size);  // NOLINT
    gnutls_free(out.data);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
    return text;
}

std::string alert_text(std::uint8_t alert) {
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    std::string out = "TLS alert " + std::to_string(alert);
    if (name != nullptr) out += std::string(" (") + name + ")";
    return out;
}

std::vector<std::uint16_t> parse_client_hello_schemes(const unsigned char* data, std::size_t size) {
    std::string_view m(reinterpret_cast<const char*>(data), size);  // NOLINT
    auto u8 = [&](std::size_t at) -> std::size_t { return static_cast<unsigned char>(m[at]); };
    auto u16 = [&](std::size_t at) -> std::size_t { return u8(at) << 8 | u8(at + 1); };
    std::size_t p = 0;
    // With the handshake header (type 1, 24-bit length) the body starts 4 bytes in.
    if (size >= 4 && u8(0) == 1 && (u8(1) << 16 | u8(2) << 8 | u8(3)) == size - 4) p = 4;
    auto need = [&](std::size_t n) { return p + n <= size; };
    if (!need(2 + 32 + 1)) return {};
    p += 2 + 32;
    p += 1 + u8(p);  // session id
    if (!need(2)) return {};
    p += 2 + u16(p);  // cipher suites
    if (!need(1)) return {};
    p += 1 + u8(p);  // compression methods
    if (!need(2)) return {};
    const std::size_t end = p + 2 + u16(p);
    p += 2;
    while (p + 4 <= end && end <= size) {
        const std::size_t type = u16(p);
        const std::size_t len = u16(p + 2);
        p += 4;
        if (p + len > end) return {};
        if (type == 13 && len >= 2) {
            std::vector<std::uint16_t> out;
            const std::size_t n = u16(p);
            for (std::size_t i = 0; i + 1 < n && p + 2 + i + 1 < p + len; i += 2) {
                out.push_back(static_cast<std::uint16_t>(u16(p + 2 + i)));
            }
            return out;
        }
        p += len;
    }
    return {};
}

}  // namespace kestrin::quic::detail
