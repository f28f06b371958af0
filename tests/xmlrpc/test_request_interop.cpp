// Request documents read by an independent implementation: Python's xmlrpc.client.loads must give
// back the method name and every parameter.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Prints {"method": ..., "params": [...]} with base64 as hex, date-times as their text and doubles
// and booleans tagged, so that a wrong type shows as clearly as a wrong value.
constexpr const char* Reader = R"PY(
import json, sys, xmlrpc.client

def plain(v):
    if isinstance(v, xmlrpc.client.DateTime):
        return {"dateTime": v.value}
    if isinstance(v, xmlrpc.client.Binary):
        return {"base64": v.data.hex()}
    if isinstance(v, bool):
        return {"boolean": v}
    if isinstance(v, float):
        return {"double": repr(v)}
    if isinstance(v, dict):
        return {k: plain(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [plain(x) for x in v]
    return v

with open(sys.argv[1], "rb") as f:
    params, method = xmlrpc.client.loads(f.read())
print(json.dumps({"method": method, "params": plain(params)}))
)PY";

class RequestInterop : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vestrak-interop-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ / "reader.py") << Reader;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Writes the request document to a file and returns what Python read from it.
    std::string ReadWithPython(const RpcMethodCall& call) {
        const auto file = dir_ / ("request" + std::to_string(++count_) + ".xml");
        std::ofstream(file, std::ios::binary) << call.GetRequestXml();
        const std::string command = std::string(VESTRAK_PYTHON) + " " + (dir_ / "reader.py").string() + " " +
                                    file.string() + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return "(popen failed)";
        std::string out;
        std::array<char, 4096> buf{};
        size_t n;
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
            out.append(buf.data(), n);
        const int status = ::pclose(pipe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "(python failed) " + out;
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    std::filesystem::path dir_;
    int count_ = 0;
};

TEST_F(RequestInterop, FindObjectRequest) {
    auto params = std::make_shared<RpcStruct>();
    params->AddMemberString("request", "(studyInstanceUID='1.2.840.10008.5.1')");
    params->AddMemberString("table", "Study");
    params->AddMemberString("execute", "Open");
    RpcMethodCall call;
    call.MethodName("findObject");
    call.AddParamStruct(params);
    EXPECT_EQ(ReadWithPython(call),
              R"J({"method": "findObject", "params": [{"request": "(studyInstanceUID='1.2.840.10008.5.1')", )J"
              R"J("table": "Study", "execute": "Open"}]})J");
}

TEST_F(RequestInterop, EveryParameterType) {
    std::string allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes += static_cast<char>(i);
    std::string hex;
    for (unsigned char c : allBytes) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }

    auto leaf = std::make_shared<RpcStruct>();
    leaf->AddMemberInteger("n", -1);
    leaf->AddMemberBase64("b", "hi");
    auto list = std::make_shared<RpcArray>();
    list->AddParamStruct(leaf);
    list->AddParamString("a & b");
    list->AddParamDouble(0.001);
    list->AddParamBase64("xyz");
    list->AddParamArray(std::make_shared<RpcArray>());
    auto nested = std::make_shared<RpcStruct>();
    nested->AddMemberArray("list", list);
    nested->AddMemberBoolean("flag", false);
    nested->AddMemberDateTime("when", 0.5);
    nested->AddMemberStruct("empty", std::make_shared<RpcStruct>());
    nested->AddMemberString("quote", "say \"hi\" <now>");

    RpcMethodCall call;
    call.MethodName("every.type");
    call.AddParamString("<a href=\"x\">&amp; 'q'</a>");
    call.AddParamInteger(42);
    call.AddParamInteger(-2147483647 - 1);
    call.AddParamDouble(-3.25);
    call.AddParamDouble(1e20);
    call.AddParamBoolean(true);
    call.AddParamBoolean(false);
    call.AddParamDateTime(45322 + (13 * 3600 + 5 * 60 + 9) / 86400.0);
    call.AddParamBase64(allBytes); // several lines with CR LF breaks
    call.AddParamStruct(nested);
    call.AddParamArray(list);

    const std::string listJson = R"J([{"n": -1, "b": {"base64": "6869"}}, "a & b", {"double": "0.001"}, )J"
                                 R"J({"base64": "78797a"}, []])J";
    EXPECT_EQ(ReadWithPython(call),
              R"J({"method": "every.type", "params": ["<a href=\"x\">&amp; 'q'</a>", 42, -2147483648, )J"
              R"J({"double": "-3.25"}, {"double": "1e+20"}, {"boolean": true}, {"boolean": false}, )J"
              R"J({"dateTime": "20240131T13:05:09"}, {"base64": ")J" +
                  hex + R"J("}, {"list": )J" + listJson +
                  R"J(, "flag": {"boolean": false}, "when": {"dateTime": "18991230T12:00:00"}, "empty": {}, )J"
                  R"J("quote": "say \"hi\" <now>"}, )J" +
                  listJson + "]}");
}

TEST_F(RequestInterop, NoParameters) {
    RpcMethodCall call;
    call.MethodName("DisplayStudy");
    EXPECT_EQ(ReadWithPython(call), R"J({"method": "DisplayStudy", "params": []})J");
}

} // namespace
