// Our caller and reader against an independent XML-RPC implementation: Python's standard
// SimpleXMLRPCServer, run as a subprocess on an ephemeral loopback port, answers real HTTP posts.
#include "tests/support/RpcItemDescription.h"
#include "xmlrpc/RpcCaller.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Serves value(name) from a table and raises faults on request; prints its port when ready and
// stops when its standard input closes, so it never outlives the test.
const char* const serverScript = R"PY(
import datetime, sys, threading
from xmlrpc.client import Binary, DateTime, Fault
from xmlrpc.server import SimpleXMLRPCServer

VALUES = {
    "string": "A\u00f1o \u20ac\u6f22 <&> 'q\"",
    "int": -42,
    "true": True,
    "double": 2.5,
    "huge": 1e20,
    "date": DateTime(datetime.datetime(2024, 1, 31, 13, 5, 9)),
    "base64": Binary(bytes(range(256))),
    "empty": "",
    "nested": {"a": 1, "list": [1, "two", {"deep": [True, -0.25], "amp": "a&amp;b"}],
               "none": [], "nostruct": {}, "blank": ""},
}

def value(name):
    return VALUES[name]

def fail(code, text):
    raise Fault(code, text)

def crash():
    raise ValueError("bad input")

server = SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
server.register_function(value)
server.register_function(fail)
server.register_function(crash)
threading.Thread(target=server.serve_forever, daemon=True).start()
print(server.server_address[1], flush=True)
sys.stdin.read()
)PY";

// One Python server serves the whole suite; every test posts to the same port kept in the static
// members.
class PythonServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // toChild feeds the child's standard input and fromChild carries its standard output back.
        int toChild[2], fromChild[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(fromChild), 0);
        child = ::fork();
        ASSERT_GE(child, 0);
        // The child puts the pipe ends on descriptors 0 and 1, closes the ends it does not use and
        // replaces itself with the interpreter; _exit(127) is reached only if execl returns.
        if (child == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl(VESTRAK_PYTHON, VESTRAK_PYTHON, "-c", serverScript, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // This write end stays open for the whole suite; the script's sys.stdin.read() returns
        // only once it is closed, and that ends the server.
        stdinOfChild = toChild[1];
        FILE* out = ::fdopen(fromChild[0], "r");
        ASSERT_NE(out, nullptr);
        // fscanf blocks until the script prints its port, which it does only after binding the
        // socket and starting the serving thread, so no test posts too early; if the child dies
        // first, the read fails and the suite stops.
        ASSERT_EQ(std::fscanf(out, "%d", &port), 1) << "the Python server did not start";
        std::fclose(out);
    }

    static void TearDownTestSuite() {
        // Closing the child's input lets sys.stdin.read() return, and the daemon serving thread
        // ends with the script.
        if (stdinOfChild >= 0)
            ::close(stdinOfChild);
        if (child > 0) {
            // It leaves when its input closes; a server that hangs is killed after 5 seconds.
            int status = 0;
            // Polls at most 100 times at 50 ms, which gives the 5 seconds.
            for (int i = 0; i < 100 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
                ::usleep(50000);
            if (::waitpid(child, &status, WNOHANG) == 0) {
                ::kill(child, SIGKILL);
                ::waitpid(child, &status, 0);
            }
        }
    }

    // Builds a new caller for each call, so the fixNulls setting of one call never carries over to
    // the next.
    static XmlRpc::RpcResultPtr call(const std::string& method, const std::string& arg,
                                     bool fixNulls = false) {
        XmlRpc::RpcCaller caller;
        caller.options.host = "127.0.0.1";
        caller.options.port = port;
        caller.options.path = "/RPC2";
        caller.fixNulls(fixNulls);
        auto function = std::make_shared<XmlRpc::RpcMethodCall>();
        function->methodName(method);
        // An empty arg sends no parameter at all.
        if (!arg.empty())
            function->addParamString(arg);
        return caller.invoke(function);
    }

    static inline pid_t child = -1;
    static inline int stdinOfChild = -1;
    static inline int port = 0;
};

TEST_F(PythonServer, Scalars) {
    // UTF-8 from the server arrives as Windows-1252; the CJK character has no byte there.
    EXPECT_EQ(describe(*call("value", "string")), "string:A\xF1o \x80\xBF <&> 'q\"");
    EXPECT_EQ(describe(*call("value", "int")), "int:-42");
    EXPECT_EQ(describe(*call("value", "true")), "bool:1");
    EXPECT_EQ(describe(*call("value", "double")), "double:2.5");
    // A double of 1e20 is described with plain digits and no exponent.
    EXPECT_EQ(describe(*call("value", "huge")), "double:100000000000000000000");
    EXPECT_EQ(describe(*call("value", "date")), "date:20240131T13:05:09");
}

// All 256 byte values must come back in order after base64 decoding, not only printable text.
TEST_F(PythonServer, Base64ComesBackByteForByte) {
    XmlRpc::RpcResultPtr result = call("value", "base64");
    ASSERT_TRUE(result->isBase64());
    std::string expected;
    for (int i = 0; i < 256; ++i)
        expected.push_back(static_cast<char>(i));
    EXPECT_EQ(result->getBase64(), expected);
}

TEST_F(PythonServer, NestedStructsAndArrays) {
    // The empty string member is dropped unless fixNulls is on.
    EXPECT_EQ(describe(*call("value", "nested")),
              "struct{a=int:1,list=array[int:1,string:two,struct{deep=array[bool:1,double:-0.25],"
              "amp=string:a&amp;b}],none=array[],nostruct=struct{}}");
    EXPECT_EQ(describe(*call("value", "nested", true)),
              "struct{a=int:1,list=array[int:1,string:two,struct{deep=array[bool:1,double:-0.25],"
              "amp=string:a&amp;b}],none=array[],nostruct=struct{},blank=string:}");
    // A lone empty string result is described as none without fixNulls and as an empty string with
    // it.
    EXPECT_EQ(describe(*call("value", "empty")), "none");
    EXPECT_EQ(describe(*call("value", "empty", true)), "string:");
}

// Uses its own caller because fail needs an integer and a string, and the call helper sends at
// most one string.
TEST_F(PythonServer, Faults) {
    XmlRpc::RpcCaller caller;
    caller.options.host = "127.0.0.1";
    caller.options.port = port;
    caller.options.path = "/RPC2";
    auto function = std::make_shared<XmlRpc::RpcMethodCall>();
    function->methodName("fail");
    function->addParamInteger(4);
    function->addParamString("Too many <parameters> & more");
    // The fault code and text come back with markup characters unescaped.
    EXPECT_EQ(describe(*caller.invoke(function)), "fault:4:Too many <parameters> & more");

    function->methodName("crash");
    // SimpleXMLRPCServer turns any exception other than Fault into fault code 1 with the
    // exception's class and message.
    EXPECT_EQ(describe(*caller.invoke(function)), "fault:1:<class 'ValueError'>:bad input");
    function->methodName("noSuchMethod");
    // An unknown method name is reported by the server as code 1 in the same class-and-message
    // form.
    EXPECT_EQ(describe(*caller.invoke(function)),
              "fault:1:<class 'Exception'>:method \"noSuchMethod\" is not supported");
}

} // namespace
