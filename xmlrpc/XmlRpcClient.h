#pragma once
// The response reader and the HTTP caller of the XML-RPC client.
//
// RpcResponseReader turns a response text into a RpcResult without checking the document's
// structure: it reacts to start tags, end tags and character data, keeps the open structs and
// arrays on a stack and the member names that wait for their values in a list, and stores each
// value as soon as its text arrives. The stack, the names and the current tag carry over from one
// response to the next on the same reader. Empty and non-XML texts give fault results (600, 601);
// conversion errors, list errors and the errors of a malformed fault struct pass out.
//
// RpcCaller posts a method call's request document over HTTP (one connection per call) and reads
// the answer with the reader it derives from. Transport failures are the HttpClient exceptions and
// pass out unchanged.

#include "HttpClient.h"
#include "XmlRpcTypes.h"
#include "XmlScanner.h"

#include <chrono>
#include <string>
#include <vector>

class RpcResponseReader {
public:
    // Open containers beyond this many end the reading with ConversionError, so no document can
    // build a value too deep to write, compare or tear down.
    static constexpr std::size_t MaxOpenContainers = 1000;

    RpcResponseReader() = default;
    RpcResponseReader(const RpcResponseReader&) = delete;
    RpcResponseReader& operator=(const RpcResponseReader&) = delete;
    virtual ~RpcResponseReader();

    // Reads a response text into a new CallResult. Values stored before an error stay in it.
    void ParseResponse(const std::string& text);

    // The result of the last ParseResponse (empty before the first).
    RpcResultPtr CallResult() const { return FCallResult; }

    // When on, the text goes through FixNullValues first, so empty strings survive as "".
    bool FixNulls() const { return FFixNulls; }
    void FixNulls(bool on) { FFixNulls = on; }

protected:
    // A container opened by a start tag and not yet closed: exactly one of the two is set.
    struct OpenContainer {
        RpcStructPtr Struct;
        RpcArrayPtr Array;
    };

    std::vector<OpenContainer> ContainerStack;
    std::vector<std::string> PendingNames; // used last in, first out
    RpcResultPtr FCallResult;
    XmlScanner Scanner;
    std::string CurrentTag; // upper-cased name of the last start tag not yet consumed
    bool FFixNulls = false;

private:
    void StartTag(const std::string& rawName);
    void EndTag(const std::string& rawName);
    void CharData(const std::string& content);
    void CloseContainer();
    void PushName(const std::string& name);
    std::string PopName();
};

class RpcCaller final : public RpcResponseReader {
public:
    std::string ServerHost;
    int ServerPort = 80;
    std::string ProxyHost; // empty: no proxy
    int ProxyPort = 0;
    std::string ProxyUser;
    std::string ProxyPassword; // never logged or shown
    bool UseTls = false;
    std::string TlsRootCertFile;
    std::string TlsCertFile;
    std::string TlsKeyFile; // never logged or shown
    std::string ServerPath; // beginning with "/"; empty posts to "/"
    bool ProxyBasicAuth = false;

    // A server that accepts and then stays silent fails the call with "Read Timeout" after this
    // long without data; the viewer may legitimately take 20 seconds to answer a find.
    std::chrono::milliseconds ConnectTimeout = HttpPostOptions{}.ConnectTimeout;
    std::chrono::milliseconds ReadTimeout = HttpPostOptions{}.ReadTimeout;
    // The whole call (connect, send, the whole answer), however the server paces its answer.
    std::chrono::milliseconds CallTimeout = HttpPostOptions{}.CallTimeout;
    // An answer larger than this (head, framing and body) fails the call with HttpClientError,
    // before the reader sees any of it.
    std::size_t MaxResponseBytes = HttpPostOptions{}.MaxResponseBytes;

    // Posts the method call's request document and reads the answer. Only after success is the
    // method call cleared; when anything raises, it keeps its name and parameters.
    RpcResultPtr Invoke(const RpcMethodCallPtr& function);
    // Posts a request text and reads the answer.
    RpcResultPtr InvokeXml(const std::string& requestXml);
    // Posts a request text; returns the body of a 2xx answer.
    std::string PostRequest(const std::string& requestXml);
};
