// Request documents read by an independent implementation: Python's xmlrpc.client.loads must give
// back the method name and every parameter.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcStruct.h"
#include "tests/support/TempFolder.h"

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
constexpr const char* reader = R"PY(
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
        // The temporary stream is flushed and closed at the end of this statement, so the script
        // is complete on disk before any readWithPython call passes its path to the interpreter.
        std::ofstream(dir_.path / "reader.py") << reader;
    }

    // Writes the request document to a file and returns what Python read from it.
    std::string readWithPython(const XmlRpc::RpcMethodCall& call) {
        // The counter gives each call in a test its own file, such as request1.xml and then
        // request2.xml, so a second call never overwrites the first document.
        const auto file = dir_.path / ("request" + std::to_string(++count_) + ".xml");
        // Binary mode writes the bytes of getRequestXml unchanged, including any CR LF line breaks
        // inside base64 text.
        std::ofstream(file, std::ios::binary) << call.getRequestXml();
        // Redirecting standard error into the pipe puts a Python traceback into the returned text,
        // so a failed EXPECT_EQ shows why the document could not be read.
        const std::string command = std::string(VESTRAK_PYTHON) + " " + (dir_.path / "reader.py").string() +
                                    " " + file.string() + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe)
            return "(popen failed)";
        std::string out;
        std::array<char, 4096> buf{};
        size_t n;
        // Reads until fread returns 0 at the end of the pipe, appending only the bytes actually
        // read each time.
        while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0)
            out.append(buf.data(), n);
        // pclose waits for the interpreter and gives its wait status; a signal or a nonzero exit
        // makes the result start with "(python failed)" so it can never equal the expected JSON.
        const int status = ::pclose(pipe);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "(python failed) " + out;
        // print adds one newline after the JSON; dropping it lets the result be compared with the
        // literal exactly.
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    // Each test gets its own temporary folder holding the reader script and every request file
    // written for it.
    TempFolder dir_;
    // Counts the documents written in the current test; each test gets a new fixture, so numbering
    // restarts at 1.
    int count_ = 0;
};

// The expected JSON lists the members in the order they were added, because Python builds the dict
// in document order and json.dumps keeps that order.
TEST_F(RequestInterop, FindObjectRequest) {
    auto params = std::make_shared<XmlRpc::RpcStruct>();
    params->addMemberString("request", "(studyInstanceUID='1.2.840.10008.5.1')");
    params->addMemberString("table", "Study");
    params->addMemberString("execute", "Open");
    XmlRpc::RpcMethodCall call;
    call.methodName("findObject");
    call.addParamStruct(params);
    EXPECT_EQ(
        readWithPython(call),
        R"J({"method": "findObject", "params": [{"request": "(studyInstanceUID='1.2.840.10008.5.1')", )J"
        R"J("table": "Study", "execute": "Open"}]})J");
}

TEST_F(RequestInterop, EveryParameterType) {
    std::string allBytes;
    // Every byte value from 0 to 255, including zero and the high bytes, goes through base64 in
    // one parameter.
    for (int i = 0; i < 256; ++i)
        allBytes += static_cast<char>(i);
    std::string hex;
    for (unsigned char c : allBytes) {
        static const char digits[] = "0123456789abcdef";
        // Two lowercase hex digits per byte, as bytes.hex() gives them; for example, byte 171
        // gives c >> 4 = 10, which is 'a', and c & 15 = 11, which is 'b'.
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }

    // The same list is used inside nested and again as the last parameter, so listJson appears
    // twice in the expected text.
    auto leaf = std::make_shared<XmlRpc::RpcStruct>();
    leaf->addMemberInteger("n", -1);
    leaf->addMemberBase64("b", "hi");
    auto list = std::make_shared<XmlRpc::RpcArray>();
    list->addParamStruct(leaf);
    list->addParamString("a & b");
    list->addParamDouble(0.001);
    list->addParamBase64("xyz");
    // An empty array and, below, an empty struct must come back as [] and {}.
    list->addParamArray(std::make_shared<XmlRpc::RpcArray>());
    auto nested = std::make_shared<XmlRpc::RpcStruct>();
    nested->addMemberArray("list", list);
    nested->addMemberBoolean("flag", false);
    // Half a day after day 0 reads back as 18991230T12:00:00.
    nested->addMemberDateTime("when", 0.5);
    nested->addMemberStruct("empty", std::make_shared<XmlRpc::RpcStruct>());
    nested->addMemberString("quote", "say \"hi\" <now>");

    XmlRpc::RpcMethodCall call;
    call.methodName("every.type");
    // Markup characters and an existing entity must be escaped by the writer so that Python reads
    // the text back unchanged.
    call.addParamString("<a href=\"x\">&amp; 'q'</a>");
    call.addParamInteger(42);
    // Written as -2147483647 - 1 so that the smallest 32-bit integer is formed without a literal
    // that overflows int.
    call.addParamInteger(-2147483647 - 1);
    call.addParamDouble(-3.25);
    // Python's repr gives "1e+20", so the check shows that the value came back as a double.
    call.addParamDouble(1e20);
    call.addParamBoolean(true);
    call.addParamBoolean(false);
    call.addParamDateTime(45322 + (13 * 3600 + 5 * 60 + 9) / 86400.0);
    call.addParamBase64(allBytes); // several lines with CR LF breaks
    call.addParamStruct(nested);
    call.addParamArray(list);

    const std::string listJson = R"J([{"n": -1, "b": {"base64": "6869"}}, "a & b", {"double": "0.001"}, )J"
                                 R"J({"base64": "78797a"}, []])J";
    EXPECT_EQ(
        readWithPython(call),
        R"J({"method": "every.type", "params": ["<a href=\"x\">&amp; 'q'</a>", 42, -2147483648, )J"
        R"J({"double": "-3.25"}, {"double": "1e+20"}, {"boolean": true}, {"boolean": false}, )J"
        R"J({"dateTime": "20240131T13:05:09"}, {"base64": ")J" +
            hex + R"J("}, {"list": )J" + listJson +
            R"J(, "flag": {"boolean": false}, "when": {"dateTime": "18991230T12:00:00"}, "empty": {}, )J"
            R"J("quote": "say \"hi\" <now>"}, )J" +
            listJson + "]}");
}

// A call with no parameters must still give a document that Python reads, with params as an empty
// list.
TEST_F(RequestInterop, NoParameters) {
    XmlRpc::RpcMethodCall call;
    call.methodName("DisplayStudy");
    EXPECT_EQ(readWithPython(call), R"J({"method": "DisplayStudy", "params": []})J");
}

} // namespace
