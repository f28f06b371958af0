/*
 * Builds the TLS client context for one post from its PostOptions: TLS 1.2 at the least, the
 * server's certificate always verified, trusted roots from the given file or else the system's
 * default store, and an optional client certificate and key. Each given file is first opened
 * directly, so that a file that cannot be opened is reported with the system's reason. Only once
 * it opens does OpenSSL load it, and a load failure reports OpenSSL's message. Every failure is
 * raised as HttpClientError.
 */
#include "net/TlsClientContext.h"

#include "core/FileDescriptor.h"
#include "net/HttpClientErrors.h"

#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace Net {

namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL says little more than "system lib" for a file it cannot open; say why instead.
std::string unreadable(const std::string& path) {
    // The file is opened only to learn errno; an empty result means it opened, and the caller then
    // lets OpenSSL load it.
    const Core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::strerror(errno);
    return {};
}

} // namespace

ssl::context makeTlsClientContext(const PostOptions& o) {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // An encrypted key must fail to load rather than prompt on a terminal nobody watches.
    ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    // With verify_peer the handshake fails when the server's chain does not lead to one of the
    // loaded roots.
    ctx.set_verify_mode(ssl::verify_peer);
    boost::beast::error_code ec;
    // Only one source of roots is loaded: the given file, or the system store when no file is
    // given.
    if (!o.tlsRootCertFile.empty()) {
        if (auto why = unreadable(o.tlsRootCertFile); !why.empty())
            throw HttpClientError("Could not read the trusted root certificates from " + o.tlsRootCertFile +
                                  ": " + why);
        ctx.load_verify_file(o.tlsRootCertFile, ec);
        if (ec)
            throw HttpClientError("Could not load the trusted root certificates from " + o.tlsRootCertFile +
                                  ": " + ec.message());
    } else {
        ctx.set_default_verify_paths(ec);
        if (ec)
            throw HttpClientError("Could not load the system's trusted root certificates: " + ec.message());
    }
    if (!o.tlsCertFile.empty()) {
        if (auto why = unreadable(o.tlsCertFile); !why.empty())
            throw HttpClientError("Could not read the client certificate from " + o.tlsCertFile + ": " + why);
        ctx.use_certificate_chain_file(o.tlsCertFile, ec);
        if (ec)
            throw HttpClientError("Could not load the client certificate from " + o.tlsCertFile + ": " +
                                  ec.message());
    }
    // The key is checked against the certificate only when a certificate was also given; no key
    // message names the key's path.
    if (!o.tlsKeyFile.empty()) {
        if (auto why = unreadable(o.tlsKeyFile); !why.empty())
            throw HttpClientError("Could not read the client private key: " + why);
        ctx.use_private_key_file(o.tlsKeyFile, ssl::context::pem, ec);
        if (ec)
            throw HttpClientError("Could not load the client private key: " + ec.message());
        if (!o.tlsCertFile.empty() && SSL_CTX_check_private_key(ctx.native_handle()) != 1)
            throw HttpClientError("The client private key does not match the client certificate");
    }
    return ctx;
}

} // namespace Net
