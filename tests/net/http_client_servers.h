#pragma once
// Real servers on ephemeral loopback ports for the HTTP client tests: a scripted raw socket
// server that records what it receives, a forwarding proxy (absolute URLs and CONNECT), and a
// TLS server with a certificate authority made at test time. Each runs on its own thread and
// stops and joins when it goes out of scope.

#include "core/FileDescriptor.h"
#include "tests/support/TempFolder.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace HttpClientTest {

// Bytes in and out of one accepted connection, plain or TLS.
struct Channel {
    std::function<long(char*, std::size_t)> read; // > 0 bytes, 0 closed, < 0 failed
    std::function<bool(std::string_view)> write;
};

inline Channel plainChannel(int fd) {
    return {[fd](char* p, std::size_t n) { return static_cast<long>(::recv(fd, p, n, 0)); },
            [fd](std::string_view data) {
                while (!data.empty()) {
                    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
                    if (n <= 0)
                        return false;
                    data.remove_prefix(static_cast<std::size_t>(n));
                }
                return true;
            }};
}

// One HTTP message head and its Content-Length body, or whatever came before the peer closed.
inline std::string readMessage(const Channel& channel) {
    std::string data;
    char piece[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t total = std::string::npos;
    while (total == std::string::npos || data.size() < total) {
        long n = channel.read(piece, sizeof piece);
        if (n <= 0)
            break;
        data.append(piece, static_cast<std::size_t>(n));
        if (headEnd == std::string::npos && (headEnd = data.find("\r\n\r\n")) != std::string::npos) {
            std::size_t length = 0;
            std::string lower;
            for (char c : data.substr(0, headEnd))
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto at = lower.find("\r\ncontent-length:");
            if (at != std::string::npos)
                length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
            total = headEnd + 4 + length;
        }
    }
    return data;
}

// Waits (at most timeoutMs) until the peer closes, dropping whatever it still sends.
inline void waitForClose(int fd, int timeoutMs = 10000) {
    char piece[4096];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, timeoutMs) > 0 && ::recv(fd, piece, sizeof piece, 0) > 0) {
    }
}

inline int listeningSocket(int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0)
        throw std::runtime_error("cannot listen on loopback");
    return fd;
}

inline std::uint16_t portOf(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

inline int connectLoopback(std::uint16_t port) {
    Core::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return -1;
    return fd.release();
}

// Accepts connections one after the other and hands each to the session; the session may
// record what it received. Accepted sockets give up on a read after 10 s, so a faulty client
// cannot keep a test waiting.
class LoopbackServer {
public:
    using Session = std::function<void(int fd, LoopbackServer& self)>;

    explicit LoopbackServer(Session session) : session_(std::move(session)) {
        listen_.reset(listeningSocket(16));
        port_ = portOf(listen_.get());
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        stopRead_.reset(pipe[0]);
        stopWrite_.reset(pipe[1]);
        thread_ = std::thread([this] { run(); });
    }
    ~LoopbackServer() {
        char c = 1;
        (void)!::write(stopWrite_.get(), &c, 1);
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    int connections() const { return connections_; }
    void record(std::string text) {
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(text));
    }
    std::vector<std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run() {
        for (;;) {
            pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 || fds[1].revents)
                return;
            const Core::FileDescriptor fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!fd)
                continue;
            timeval tv{10, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ++connections_;
            session_(fd.get(), *this);
        }
    }

    Session session_;
    Core::FileDescriptor listen_;
    Core::FileDescriptor stopRead_, stopWrite_;
    std::uint16_t port_ = 0;
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::vector<std::string> received_;
    std::thread thread_;
};

// Records the request, sends the answer bytes, closes.
inline LoopbackServer::Session answering(std::string answer) {
    return [answer](int fd, LoopbackServer& self) {
        self.record(readMessage(plainChannel(fd)));
        plainChannel(fd).write(answer);
        ::shutdown(fd, SHUT_WR);
        waitForClose(fd);
    };
}

// Copies bytes both ways until either side closes.
inline void relay(int a, int b) {
    char piece[16384];
    for (;;) {
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        if (::poll(fds, 2, 10000) <= 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!fds[i].revents)
                continue;
            int from = i == 0 ? a : b, to = i == 0 ? b : a;
            ssize_t n = ::recv(from, piece, sizeof piece, 0);
            if (n <= 0 || !plainChannel(to).write(std::string_view(piece, static_cast<std::size_t>(n))))
                return;
        }
    }
}

// Connects to "host:port" (host looked up as given).
inline int connectTo(const std::string& authority) {
    auto colon = authority.rfind(':');
    if (colon == std::string::npos)
        return -1;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(authority.substr(0, colon).c_str(), authority.substr(colon + 1).c_str(), &hints,
                      &found) != 0)
        return -1;
    Core::FileDescriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int rc = ::connect(fd.get(), found->ai_addr, found->ai_addrlen);
    ::freeaddrinfo(found);
    return rc == 0 ? fd.release() : -1;
}

// A small forwarding proxy: "POST http://host[:port]/..." is passed on unchanged to host:port
// (80 when left out), "CONNECT host:port" opens a tunnel. With a required credential line, a
// request without exactly that "Proxy-Authorization" value gets 407. Records each request head.
inline LoopbackServer::Session forwardingProxy(std::string requiredAuthorization = {}) {
    return [requiredAuthorization](int fd, LoopbackServer& self) {
        std::string request = readMessage(plainChannel(fd));
        self.record(request);
        auto send = [fd](std::string_view text) { plainChannel(fd).write(text); };
        if (!requiredAuthorization.empty() &&
            request.find("\r\nProxy-Authorization: " + requiredAuthorization + "\r\n") == std::string::npos) {
            send("HTTP/1.0 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        std::string line = request.substr(0, request.find("\r\n"));
        std::string authority;
        bool tunnel = line.rfind("CONNECT ", 0) == 0;
        if (tunnel) {
            authority = line.substr(8, line.find(' ', 8) - 8);
        } else if (auto at = line.find(" http://"); at != std::string::npos) {
            authority = line.substr(at + 8, line.find('/', at + 8) - at - 8);
            if (authority.find(':') == std::string::npos)
                authority += ":80";
        }
        const Core::FileDescriptor upstream(connectTo(authority));
        if (!upstream) {
            send("HTTP/1.0 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (tunnel)
            send("HTTP/1.0 200 Connection established\r\n\r\n");
        else
            plainChannel(upstream.get()).write(request);
        relay(fd, upstream.get());
    };
}

// ---------------------------------------------------------------- TLS

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct Issued {
    X509Ptr cert{nullptr, X509_free};
    KeyPtr key{nullptr, EVP_PKEY_free};
};

// A P-256 key and a certificate for it, signed by issuer (self-signed when null).
inline Issued issue(const std::string& commonName, const Issued* issuer, bool ca,
                    const std::string& altNames = {}) {
    Issued out;
    out.key.reset(EVP_EC_gen("P-256"));
    out.cert.reset(X509_new());
    X509* cert = out.cert.get();
    static std::atomic<long> serial{1};
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
    X509_set_pubkey(cert, out.key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : cert, cert, nullptr, nullptr, 0);
    auto add = [&](int nid, const std::string& value) {
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    };
    add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
    add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
    if (!altNames.empty())
        add(NID_subject_alt_name, altNames);
    X509_sign(cert, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
    return out;
}

inline void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (cert)
        PEM_write_X509(f, cert);
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// Certificates for one test: a root, a server certificate for "localhost" only, one for
// another name (certificate and key in one file), a client certificate, and an unrelated
// root, all as PEM files.
struct TestPki {
    TempFolder folder;
    std::string rootFile = folder.file("root.pem");
    std::string otherRootFile = folder.file("other-root.pem");
    std::string serverCertFile = folder.file("server.pem");
    std::string serverKeyFile = folder.file("server.key");
    std::string elsewhereFile = folder.file("elsewhere.pem");
    std::string clientCertFile = folder.file("client.pem");
    std::string clientKeyFile = folder.file("client.key");

    TestPki() {
        Issued root = issue("Vestrak Test Root", nullptr, true);
        Issued other = issue("Unrelated Root", nullptr, true);
        Issued server = issue("localhost", &root, false, "DNS:localhost");
        Issued elsewhere = issue("elsewhere.example", &root, false, "DNS:elsewhere.example");
        Issued client = issue("vestrak-client", &root, false);
        writePem(elsewhereFile, elsewhere.cert.get(), elsewhere.key.get());
        writePem(rootFile, root.cert.get(), nullptr);
        writePem(otherRootFile, other.cert.get(), nullptr);
        writePem(serverCertFile, server.cert.get(), nullptr);
        writePem(serverKeyFile, nullptr, server.key.get());
        writePem(clientCertFile, client.cert.get(), nullptr);
        writePem(clientKeyFile, nullptr, client.key.get());
    }
};

struct TlsServerSetup {
    bool requireClientCert = false; // from the test root
    bool closeNotify = true;        // end with close_notify, else just close the socket
    bool wrongName = false;         // present the certificate for elsewhere.example
};

// A TLS server: records "<client certificate CN or -> \n<request bytes>" for each request and
// answers it with the given bytes, then closes.
class TlsServer {
public:
    TlsServer(const TestPki& pki, std::string answer, TlsServerSetup setup = {})
        : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free), closeNotify_(setup.closeNotify),
          server_([this, answer](int fd, LoopbackServer& self) { serve(fd, self, answer); }) {
        const std::string& cert = setup.wrongName ? pki.elsewhereFile : pki.serverCertFile;
        const std::string& key = setup.wrongName ? pki.elsewhereFile : pki.serverKeyFile;
        SSL_CTX_use_certificate_chain_file(ctx_.get(), cert.c_str());
        SSL_CTX_use_PrivateKey_file(ctx_.get(), key.c_str(), SSL_FILETYPE_PEM);
        if (setup.requireClientCert) {
            SSL_CTX_load_verify_locations(ctx_.get(), pki.rootFile.c_str(), nullptr);
            SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
        ready_ = true;
    }
    std::uint16_t port() const { return server_.port(); }
    std::vector<std::string> received() { return server_.received(); }

private:
    void serve(int fd, LoopbackServer& self, const std::string& answer) {
        while (!ready_)
            std::this_thread::yield();
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) != 1) {
            ERR_clear_error();
            return;
        }
        SSL* s = ssl.get();
        Channel channel{
            [s](char* p, std::size_t n) { return static_cast<long>(SSL_read(s, p, static_cast<int>(n))); },
            [s](std::string_view data) {
                return SSL_write(s, data.data(), static_cast<int>(data.size())) > 0;
            }};
        std::string request = readMessage(channel);
        std::string peer = "-";
        if (X509* cert = SSL_get1_peer_certificate(s)) {
            char cn[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
            peer = cn;
            X509_free(cert);
        }
        self.record(peer + "\n" + request);
        if (!request.empty())
            channel.write(answer);
        if (closeNotify_)
            SSL_shutdown(s);
        ERR_clear_error();
    }

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
    bool closeNotify_;
    std::atomic<bool> ready_{false};
    LoopbackServer server_;
};

} // namespace http_client_test
