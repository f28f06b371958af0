#include "net/TlsClientContext.h"

#include "core/FileDescriptor.h"
#include "net/HttpClientErrors.h"

#include <boost/beast/core/error.hpp>

#include <openssl/ssl.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace {

namespace ssl = boost::asio::ssl;

// OpenSSL says little more than "system lib" for a file it cannot open; say why instead.
std::string Unreadable(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return std::strerror(errno);
    return {};
}

} // namespace

ssl::context MakeTlsClientContext(const HttpPostOptions& o) {
    ssl::context ctx(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION);
    // An encrypted key must fail to load rather than prompt on a terminal nobody watches.
    ctx.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    ctx.set_verify_mode(ssl::verify_peer);
    boost::beast::error_code ec;
    if (!o.TlsRootCertFile.empty()) {
        if (auto why = Unreadable(o.TlsRootCertFile); !why.empty())
            throw HttpClientError("Could not read the trusted root certificates from " + o.TlsRootCertFile +
                                  ": " + why);
        ctx.load_verify_file(o.TlsRootCertFile, ec);
        if (ec)
            throw HttpClientError("Could not load the trusted root certificates from " + o.TlsRootCertFile +
                                  ": " + ec.message());
    } else {
        ctx.set_default_verify_paths(ec);
        if (ec)
            throw HttpClientError("Could not load the system's trusted root certificates: " + ec.message());
    }
    if (!o.TlsCertFile.empty()) {
        if (auto why = Unreadable(o.TlsCertFile); !why.empty())
            throw HttpClientError("Could not read the client certificate from " + o.TlsCertFile + ": " + why);
        ctx.use_certificate_chain_file(o.TlsCertFile, ec);
        if (ec)
            throw HttpClientError("Could not load the client certificate from " + o.TlsCertFile + ": " +
                                  ec.message());
    }
    if (!o.TlsKeyFile.empty()) {
        if (auto why = Unreadable(o.TlsKeyFile); !why.empty())
            throw HttpClientError("Could not read the client private key: " + why);
        ctx.use_private_key_file(o.TlsKeyFile, ssl::context::pem, ec);
        if (ec)
            throw HttpClientError("Could not load the client private key: " + ec.message());
        if (!o.TlsCertFile.empty() && SSL_CTX_check_private_key(ctx.native_handle()) != 1)
            throw HttpClientError("The client private key does not match the client certificate");
    }
    return ctx;
}
