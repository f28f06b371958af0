// Our caller and reader against an independent XML-RPC implementation: Python's standard
// SimpleXMLRPCServer, run as a subprocess on an ephemeral loopback port, answers real HTTP posts.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcCaller.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// Serves value(name) from a table and raises faults on request; prints its port when ready and
// stops when its standard input closes, so it never outlives the test.
const char* const ServerScript = R"PY(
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

class PythonServer : public testing::Test {
protected:
    static void SetUpTestSuite() {
        int toChild[2], fromChild[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(fromChild), 0);
        Child = ::fork();
        ASSERT_GE(Child, 0);
        if (Child == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::execl(VESTRAK_PYTHON, VESTRAK_PYTHON, "-c", ServerScript, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        StdinOfChild = toChild[1];
        FILE* out = ::fdopen(fromChild[0], "r");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fscanf(out, "%d", &Port), 1) << "the Python server did not start";
        std::fclose(out);
    }

    static void TearDownTestSuite() {
        if (StdinOfChild >= 0)
            ::close(StdinOfChild);
        if (Child > 0) {
            // It leaves when its input closes; a server that hangs is killed after 5 seconds.
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(Child, &status, WNOHANG) == 0; ++i)
                ::usleep(50000);
            if (::waitpid(Child, &status, WNOHANG) == 0) {
                ::kill(Child, SIGKILL);
                ::waitpid(Child, &status, 0);
            }
        }
    }

    static RpcResultPtr Call(const std::string& method, const std::string& arg, bool fixNulls = false) {
        RpcCaller caller;
        caller.ServerHost = "127.0.0.1";
        caller.ServerPort = Port;
        caller.ServerPath = "/RPC2";
        caller.FixNulls(fixNulls);
        auto function = std::make_shared<RpcMethodCall>();
        function->MethodName(method);
        if (!arg.empty())
            function->AddParamString(arg);
        return caller.Invoke(function);
    }

    static inline pid_t Child = -1;
    static inline int StdinOfChild = -1;
    static inline int Port = 0;
};

std::string Describe(const RpcItem& item) {
    switch (item.GetDataType()) {
    case RpcDataType::Double:
        return "double:" + RpcDoubleToText(item.GetDouble());
    case RpcDataType::Integer:
        return "int:" + std::to_string(item.GetInteger());
    case RpcDataType::String:
        return "string:" + item.GetString();
    case RpcDataType::Boolean:
        return std::string("bool:") + (item.GetBoolean() ? "1" : "0");
    case RpcDataType::DateTime:
        return "date:" + DateTimeToIso8601(item.GetDateTime());
    case RpcDataType::Base64:
        return "base64:" + std::to_string(item.GetBase64().size()) + " bytes";
    case RpcDataType::Struct: {
        RpcStructPtr s = item.GetStruct();
        std::string out = "struct{";
        for (int i = 0; i < s->Count(); ++i)
            out += (i ? "," : "") + s->KeyList()[static_cast<std::size_t>(i)] + "=" +
                   Describe(s->MemberByIndex(i));
        return out + "}";
    }
    case RpcDataType::Array: {
        RpcArrayPtr a = item.GetArray();
        std::string out = "array[";
        for (int i = 0; i < a->Count(); ++i)
            out += (i ? "," : "") + Describe(a->GetItem(i));
        return out + "]";
    }
    case RpcDataType::Error: {
        const auto& result = dynamic_cast<const RpcResult&>(item);
        return "fault:" + std::to_string(result.GetErrorCode()) + ":" + result.GetErrorMessage();
    }
    case RpcDataType::None:
        return "none";
    }
    return "?";
}

TEST_F(PythonServer, Scalars) {
    // UTF-8 from the server arrives as Windows-1252; the CJK character has no byte there.
    EXPECT_EQ(Describe(*Call("value", "string")), "string:A\xF1o \x80\xBF <&> 'q\"");
    EXPECT_EQ(Describe(*Call("value", "int")), "int:-42");
    EXPECT_EQ(Describe(*Call("value", "true")), "bool:1");
    EXPECT_EQ(Describe(*Call("value", "double")), "double:2.5");
    EXPECT_EQ(Describe(*Call("value", "huge")), "double:100000000000000000000");
    EXPECT_EQ(Describe(*Call("value", "date")), "date:20240131T13:05:09");
}

TEST_F(PythonServer, Base64ComesBackByteForByte) {
    RpcResultPtr result = Call("value", "base64");
    ASSERT_TRUE(result->IsBase64());
    std::string expected;
    for (int i = 0; i < 256; ++i)
        expected.push_back(static_cast<char>(i));
    EXPECT_EQ(result->GetBase64(), expected);
}

TEST_F(PythonServer, NestedStructsAndArrays) {
    // The empty string member is dropped unless FixNulls is on.
    EXPECT_EQ(Describe(*Call("value", "nested")),
              "struct{a=int:1,list=array[int:1,string:two,struct{deep=array[bool:1,double:-0.25],"
              "amp=string:a&amp;b}],none=array[],nostruct=struct{}}");
    EXPECT_EQ(Describe(*Call("value", "nested", true)),
              "struct{a=int:1,list=array[int:1,string:two,struct{deep=array[bool:1,double:-0.25],"
              "amp=string:a&amp;b}],none=array[],nostruct=struct{},blank=string:}");
    EXPECT_EQ(Describe(*Call("value", "empty")), "none");
    EXPECT_EQ(Describe(*Call("value", "empty", true)), "string:");
}

TEST_F(PythonServer, Faults) {
    RpcCaller caller;
    caller.ServerHost = "127.0.0.1";
    caller.ServerPort = Port;
    caller.ServerPath = "/RPC2";
    auto function = std::make_shared<RpcMethodCall>();
    function->MethodName("fail");
    function->AddParamInteger(4);
    function->AddParamString("Too many <parameters> & more");
    EXPECT_EQ(Describe(*caller.Invoke(function)), "fault:4:Too many <parameters> & more");

    function->MethodName("crash");
    EXPECT_EQ(Describe(*caller.Invoke(function)), "fault:1:<class 'ValueError'>:bad input");
    function->MethodName("noSuchMethod");
    EXPECT_EQ(Describe(*caller.Invoke(function)),
              "fault:1:<class 'Exception'>:method \"noSuchMethod\" is not supported");
}

} // namespace
