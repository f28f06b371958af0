// The documents and value texts, byte for byte.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcMethodCall.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <locale>

namespace {

// Joins lines, each followed by CR LF.
std::string Lines(std::initializer_list<std::string> lines) {
    std::string out;
    for (const auto& l : lines)
        out += l + "\r\n";
    return out;
}

TEST(Documents, FindObjectRequestMatchesTheWorkedExample) {
    const std::string uid = "1.2.840.113619.2.55.3.604688119.868.1234567890.123";
    auto params = std::make_shared<RpcStruct>();
    params->AddMemberString("request", "(studyInstanceUID='" + uid + "')");
    params->AddMemberString("table", "Study");
    params->AddMemberString("execute", "Open");
    auto call = std::make_shared<RpcMethodCall>();
    call->MethodName("findObject");
    call->AddParamStruct(params);

    const std::string expected = Lines({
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
    const std::string request = call->GetRequestXml();
    EXPECT_EQ(request, expected);
    EXPECT_EQ(request.size(), 527 + uid.size());
    EXPECT_TRUE(request.ends_with("\r\n\r\n"));
}

TEST(Documents, RequestWithoutParameters) {
    RpcMethodCall call;
    call.MethodName("DisplayStudy");
    EXPECT_EQ(call.GetRequestXml(), Lines({"<?xml version=\"1.0\"?>", "", "<methodCall>", "",
                                           "   <methodName>DisplayStudy</methodName>", "", "   <params>",
                                           "", "   </params>", "", "</methodCall>", ""}));
}

TEST(Documents, ScalarParametersStartInColumnZero) {
    RpcMethodCall call;
    call.MethodName("a<b>&\"");
    call.AddParamInteger(-7);
    call.AddParamDouble(1.5);
    call.AddParamString("x<y>&\"'");
    call.AddParamBoolean(true);
    call.AddParamBoolean(false);
    call.AddParamDateTime(45322 + (13 * 3600 + 5 * 60 + 9) / 86400.0);
    call.AddParamEncodedBase64("Zm9v\r\nYmFy");
    call.AddParamInteger(0);
    call.GetItem(7).Clear(); // no value: the param element stays empty
    EXPECT_EQ(call.GetRequestXml(),
              Lines({"<?xml version=\"1.0\"?>", "", "<methodCall>", "",
                     "   <methodName>a<b>&\"</methodName>", "", // the name is written unchanged
                     "   <params>", "",
                     "   <param>", "", "<value><int>-7</int></value>", "", "   </param>", "",
                     "   <param>", "", "<value><double>1.5</double></value>", "", "   </param>", "",
                     "   <param>", "", "<value><string>x&lt;y&gt;&amp;&quot;'</string></value>", "",
                     "   </param>", "",
                     "   <param>", "", "<value><boolean>1</boolean></value>", "", "   </param>", "",
                     "   <param>", "", "<value><boolean>0</boolean></value>", "", "   </param>", "",
                     "   <param>", "", "<value><dateTime.iso8601>20240131T13:05:09</dateTime.iso8601></value>",
                     "", "   </param>", "",
                     "   <param>", "", "<value><base64>Zm9v\r\nYmFy</base64></value>", "", "   </param>", "",
                     "   <param>", "", "   </param>", "",
                     "   </params>", "", "</methodCall>", ""}));
}

TEST(Documents, ArrayValueTextWithEveryType) {
    auto inner = std::make_shared<RpcStruct>();
    inner->AddMemberInteger("n", 1);
    auto nested = std::make_shared<RpcArray>();
    nested->AddParamString("deep");
    RpcArray a;
    a.AddParamDouble(-0.25);
    a.AddParamInteger(42);
    a.AddParamString("<&>");
    a.AddParamBoolean(true);
    a.AddParamDateTime(0);
    a.AddParamEncodedBase64("QUJD");
    a.AddParamStruct(inner);
    a.AddParamArray(nested);
    a.AddParamInteger(0);
    a.GetItem(8).Clear(); // skipped entirely
    EXPECT_EQ(a.GetAsXml(), Lines({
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

TEST(Documents, StructValueTextWithUnsetAndEmptyMembers) {
    auto inner = std::make_shared<RpcStruct>();
    RpcStruct s;
    s.AddMember("unset"); // never set: the double 0
    s.AddMember("none").Clear();
    s.AddMemberEncodedBase64("<b64>", "QUJD");
    s.AddMemberStruct("inner", inner);
    EXPECT_EQ(s.GetAsXml(), Lines({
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

TEST(Documents, ResponseOrFaultByFaultCode) {
    const std::string emptyResponse = Lines({"<?xml version=\"1.0\"?>", "", "<methodResponse>", "",
                                             "   <params>", "", "   </params>", "", "</methodResponse>", ""});
    RpcMethodCall f;
    f.AddParamInteger(3);
    EXPECT_EQ(f.GetResponseXml(),
              Lines({"<?xml version=\"1.0\"?>", "", "<methodResponse>", "", "   <params>", "", "   <param>",
                     "", "<value><int>3</int></value>", "", "   </param>", "", "   </params>", "",
                     "</methodResponse>", ""}));
    for (int code : {0, -1}) {
        f.SetError(code, "ignored");
        EXPECT_EQ(f.GetResponseXml(), emptyResponse) << code;
    }
    f.SetError(1, "Bad <thing>");
    const std::string fault = Lines({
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
    EXPECT_EQ(f.GetResponseXml(), fault);
    EXPECT_EQ(f.GetFaultXml(), fault);
    f.Clear();
    std::string cleared = fault;
    cleared.replace(cleared.find("<int>1</int>"), 12, "<int>0</int>");
    EXPECT_EQ(f.GetFaultXml(), cleared);
}

struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

TEST(Documents, DoublesIgnoreTheLocale) {
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    RpcArray a;
    a.AddParamDouble(1.5);
    a.AddParamDouble(2);
    a.AddParamDouble(1234567.25);
    a.AddParamDouble(1e-5);
    a.AddParamFromText(RpcDataType::Double, "2.5");
    const std::string xml = a.GetAsXml();
    std::locale::global(previous);
    EXPECT_NE(xml.find("<double>1.5</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>2</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>1234567.25</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>0.00001</double>"), std::string::npos);
    EXPECT_NE(xml.find("<double>2.5</double>"), std::string::npos);
}

TEST(Documents, NonFiniteDoublesAreRefused) {
    for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        auto s = std::make_shared<RpcStruct>();
        s->AddMemberDouble("d", v);
        RpcMethodCall f;
        f.AddParamStruct(s);
        EXPECT_THROW(f.GetRequestXml(), XmlRpcError);
        EXPECT_THROW(s->GetAsXml(), XmlRpcError);
    }
}

} // namespace
