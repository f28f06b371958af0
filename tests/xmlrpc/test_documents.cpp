// The documents and value texts, byte for byte.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>

namespace {

// Joins lines, each followed by CR LF.
std::string lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

// A struct parameter is written as its own value block from column zero, members indented two
// spaces per level with each string escaped inside value and string tags, between the
// three-space-indented call elements and the blank lines around them.
TEST(Documents, FindObjectRequestMatchesTheWorkedExample) {
    const std::string uid = "1.2.840.113619.2.55.3.604688119.868.1234567890.123";
    auto params = std::make_shared<XmlRpc::RpcStruct>();
    params->addMemberString("request", "(studyInstanceUID='" + uid + "')");
    params->addMemberString("table", "Study");
    params->addMemberString("execute", "Open");
    auto call = std::make_shared<XmlRpc::RpcMethodCall>();
    call->methodName("findObject");
    call->addParamStruct(params);

    const std::string expected = lines({
        "<?xml version=\"1.0\"?>",
        "",
        "<methodCall>",
        "",
        "   <methodName>findObject</methodName>",
        "",
        "   <params>",
        "",
        "   <param>",
        "",
        "<value>",
        "  <struct>",
        "    <member>",
        "      <name>request</name>",
        "      <value><string>(studyInstanceUID='" + uid + "')</string></value>",
        "    </member>",
        "    <member>",
        "      <name>table</name>",
        "      <value><string>Study</string></value>",
        "    </member>",
        "    <member>",
        "      <name>execute</name>",
        "      <value><string>Open</string></value>",
        "    </member>",
        "  </struct>",
        "</value>",
        "",
        "",
        "   </param>",
        "",
        "   </params>",
        "",
        "</methodCall>",
        "",
    });
    const std::string request = call->getRequestXml();
    EXPECT_EQ(request, expected);
    // The fixed text comes to 527 bytes, so the size grows only by the uid's length; the uid holds
    // no characters that escaping would change.
    EXPECT_EQ(request.size(), 527 + uid.size());
    EXPECT_TRUE(request.ends_with("\r\n\r\n"));
}

// With no parameters the params element is still written, with nothing between its tags.
TEST(Documents, RequestWithoutParameters) {
    XmlRpc::RpcMethodCall call;
    call.methodName("DisplayStudy");
    EXPECT_EQ(call.getRequestXml(), lines({"<?xml version=\"1.0\"?>", "", "<methodCall>", "",
                                           "   <methodName>DisplayStudy</methodName>", "", "   <params>",
                                           "", "   </params>", "", "</methodCall>", ""}));
}

// Scalar values are written on one line from column zero. The method name goes out unescaped while
// the string parameter is escaped (apostrophe kept), base64 text is copied verbatim with its CR
// LF, and the cleared eighth parameter, index 7, leaves an empty param element.
TEST(Documents, ScalarParametersStartInColumnZero) {
    XmlRpc::RpcMethodCall call;
    call.methodName("a<b>&\"");
    call.addParamInteger(-7);
    call.addParamDouble(1.5);
    call.addParamString("x<y>&\"'");
    call.addParamBoolean(true);
    call.addParamBoolean(false);
    call.addParamDateTime(45322 + (13 * 3600 + 5 * 60 + 9) / 86400.0);
    call.addParamEncodedBase64("Zm9v\r\nYmFy");
    call.addParamInteger(0);
    call.getItem(7).clear(); // no value: the param element stays empty
    EXPECT_EQ(call.getRequestXml(),
              lines({"<?xml version=\"1.0\"?>",
                     "",
                     "<methodCall>",
                     "",
                     "   <methodName>a<b>&\"</methodName>",
                     "", // the name is written unchanged
                     "   <params>",
                     "",
                     "   <param>",
                     "",
                     "<value><int>-7</int></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "<value><double>1.5</double></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "<value><string>x&lt;y&gt;&amp;&quot;'</string></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "<value><boolean>1</boolean></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "<value><boolean>0</boolean></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "<value><dateTime.iso8601>20240131T13:05:09</dateTime.iso8601></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "<value><base64>Zm9v\r\nYmFy</base64></value>",
                     "",
                     "   </param>",
                     "",
                     "   <param>",
                     "",
                     "   </param>",
                     "",
                     "   </params>",
                     "",
                     "</methodCall>",
                     ""}));
}

// Inside an array, scalars are indented six spaces, while a struct or nested array is written as
// its own getAsXml block from column zero followed by a blank line. The cleared item, index 8,
// leaves no element at all, unlike a cleared parameter of a method call, and day 0 writes as
// 18991230T00:00:00.
TEST(Documents, ArrayValueTextWithEveryType) {
    auto inner = std::make_shared<XmlRpc::RpcStruct>();
    inner->addMemberInteger("n", 1);
    auto nested = std::make_shared<XmlRpc::RpcArray>();
    nested->addParamString("deep");
    XmlRpc::RpcArray a;
    a.addParamDouble(-0.25);
    a.addParamInteger(42);
    a.addParamString("<&>");
    a.addParamBoolean(true);
    a.addParamDateTime(0);
    a.addParamEncodedBase64("QUJD");
    a.addParamStruct(inner);
    a.addParamArray(nested);
    a.addParamInteger(0);
    a.getItem(8).clear(); // skipped entirely
    EXPECT_EQ(a.getAsXml(), lines({
                                "<value>",
                                "  <array>",
                                "    <data>",
                                "      <value><double>-0.25</double></value>",
                                "      <value><int>42</int></value>",
                                "      <value><string>&lt;&amp;&gt;</string></value>",
                                "      <value><boolean>1</boolean></value>",
                                "      <value><dateTime.iso8601>18991230T00:00:00</dateTime.iso8601></value>",
                                "      <value><base64>QUJD      </base64></value>",
                                "<value>",
                                "  <struct>",
                                "    <member>",
                                "      <name>n</name>",
                                "      <value><int>1</int></value>",
                                "    </member>",
                                "  </struct>",
                                "</value>",
                                "",
                                "<value>",
                                "  <array>",
                                "    <data>",
                                "      <value><string>deep</string></value>",
                                "  </data>",
                                "</array>",
                                "</value>",
                                "",
                                "  </data>",
                                "</array>",
                                "</value>",
                            }));
}

// A member added without a value writes the double 0, a cleared member keeps its member tags but
// writes no name or value, member names are not escaped, and an empty struct still writes its
// struct element.
TEST(Documents, StructValueTextWithUnsetAndEmptyMembers) {
    auto inner = std::make_shared<XmlRpc::RpcStruct>();
    XmlRpc::RpcStruct s;
    s.addMember("unset"); // never set: the double 0
    s.addMember("none").clear();
    s.addMemberEncodedBase64("<b64>", "QUJD");
    s.addMemberStruct("inner", inner);
    EXPECT_EQ(s.getAsXml(), lines({
                                "<value>",
                                "  <struct>",
                                "    <member>",
                                "      <name>unset</name>",
                                "      <value><double>0</double></value>",
                                "    </member>",
                                "    <member>",
                                "    </member>",
                                "    <member>",
                                "      <name><b64></name>", // names are written unchanged
                                "      <value><base64>QUJD</base64></value>",
                                "    </member>",
                                "    <member>",
                                "      <name>inner</name>",
                                "<value>",
                                "  <struct>",
                                "  </struct>",
                                "</value>",
                                "",
                                "    </member>",
                                "  </struct>",
                                "</value>",
                            }));
}

// Fault code 0 or -1 gives the plain response with an empty params element, leaving out the
// integer parameter added earlier; only a positive code gives the fault document, whose
// faultString is written as stored and whose indentation differs from the request layout.
TEST(Documents, ResponseOrFaultByFaultCode) {
    const std::string emptyResponse = lines({"<?xml version=\"1.0\"?>", "", "<methodResponse>", "",
                                             "   <params>", "", "   </params>", "", "</methodResponse>", ""});
    XmlRpc::RpcMethodCall f;
    f.addParamInteger(3);
    EXPECT_EQ(f.getResponseXml(),
              lines({"<?xml version=\"1.0\"?>", "", "<methodResponse>", "", "   <params>", "", "   <param>",
                     "", "<value><int>3</int></value>", "", "   </param>", "", "   </params>", "",
                     "</methodResponse>", ""}));
    for (int code : {0, -1}) {
        f.setError(code, "ignored");
        EXPECT_EQ(f.getResponseXml(), emptyResponse) << code;
    }
    f.setError(1, "Bad <thing>");
    const std::string fault = lines({
        "<?xml version=\"1.0\"?>",
        "",
        "<methodResponse>",
        "",
        "   <fault>",
        "",
        "      <value>",
        "",
        "        <struct>",
        "",
        "            <member>",
        "",
        "               <name>faultCode</name>",
        "",
        "               <value><int>1</int></value>",
        "",
        "               </member>",
        "",
        "            <member>",
        "",
        "               <name>faultString</name>",
        "",
        "               <value><string>Bad <thing></string></value>", // stored text, not escaped
        "",
        "               </member>",
        "",
        "            </struct>",
        "",
        "         </value>",
        "",
        "      </fault>",
        "",
        "   </methodResponse>",
        "",
    });
    EXPECT_EQ(f.getResponseXml(), fault);
    // With a positive code the response writer and the fault writer produce identical text.
    EXPECT_EQ(f.getFaultXml(), fault);
    // clear() resets the code to 0, but getFaultXml still writes the fault with the same text;
    // "<int>1</int>" is 12 characters, so the replace swaps exactly that element for
    // "<int>0</int>".
    f.clear();
    std::string cleared = fault;
    cleared.replace(cleared.find("<int>1</int>"), 12, "<int>0</int>");
    EXPECT_EQ(f.getFaultXml(), cleared);
}

// A facet with a comma as decimal point and dots grouping every three digits; under it a
// locale-following writer would give "1.234.567,25".
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(Documents, DoublesIgnoreTheLocale) {
    // std::locale takes ownership of the facet, and global returns the locale it replaces, which
    // is restored right after the text is produced so later tests run under the previous one.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    XmlRpc::RpcArray a;
    a.addParamDouble(1.5);
    a.addParamDouble(2);
    a.addParamDouble(1234567.25);
    a.addParamDouble(1e-5);
    // The text form is parsed with the point as well and written back as 2.5.
    a.addParamFromText(XmlRpc::RpcDataType::Double, "2.5");
    const std::string xml = a.getAsXml();
    std::locale::global(previous);
    EXPECT_NE(xml.find("<double>1.5</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>2</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>1234567.25</double>"), std::string::npos);
    // 1e-5 is written in fixed notation, not with an exponent.
    EXPECT_NE(xml.find("<double>0.00001</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>2.5</double>"), std::string::npos);
}

// NaN and both infinities are accepted when added; writing fails with XmlRpcError, both through
// the method call and through the struct's own getAsXml.
TEST(Documents, NonFiniteDoublesAreRefused) {
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        auto s = std::make_shared<XmlRpc::RpcStruct>();
        s->addMemberDouble("d", v);
        XmlRpc::RpcMethodCall f;
        f.addParamStruct(s);
        EXPECT_THROW(f.getRequestXml(), XmlRpc::XmlRpcError);
        EXPECT_THROW(s->getAsXml(), XmlRpc::XmlRpcError);
    }
}

} // namespace
