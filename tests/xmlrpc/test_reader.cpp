// The response reader on whole response texts: what each document reads as, the errors that pass
// out, the rules for malformed documents and what carries over between responses on one reader.
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcNumberText.h"
#include "xmlrpc/RpcResponseReader.h"
#include "xmlrpc/RpcStruct.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string Decl = "<?xml version=\"1.0\"?>\r\n";

// A response document around the text of one value.
std::string Response(const std::string& value) {
    return Decl + "<methodResponse><params><param>" + value + "</param></params></methodResponse>";
}

std::string Member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name>" + value + "</member>";
}

std::string Struct(const std::string& members) {
    return "<value><struct>" + members + "</struct></value>";
}

std::string Array(const std::string& values) {
    return "<value><array><data>" + values + "</data></array></value>";
}

// An item as text, so that whole results compare in one line: "int:42", "string:abc",
// "struct{a=int:1,b=array[...]}", "fault:4:text".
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
        return "base64:" + item.GetEncodedBase64();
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

std::string Read(RpcResponseReader& reader, const std::string& text) {
    reader.ParseResponse(text);
    return Describe(*reader.CallResult());
}

std::string Read(const std::string& text, bool fixNulls = false) {
    RpcResponseReader reader;
    reader.FixNulls(fixNulls);
    return Read(reader, text);
}

struct ReadCase {
    const char* name;
    std::string text;
    std::string result;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderReads, GivesThisResult) {
    EXPECT_EQ(Read(GetParam().text), GetParam().result);
}

const std::string Fault600 = "fault:600:The xml-rpc server returned a empty response";
const std::string Fault601 = "fault:601:Invalid payload received from xml-rpc server";

INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderReads,
    testing::Values(
        ReadCase{"Empty", "", Fault600}, ReadCase{"Blank", " \r\n\t \x01 ", Fault600},
        ReadCase{"UpperCaseDeclarationOnly", "<?XML VERSION=\"1.0\"?><methodResponse/>", Fault601},
        ReadCase{"NotXml", "<html>Service Unavailable</html>", Fault601},
        ReadCase{"XmlOnlyInsideAValue",
                 "<methodResponse><params><param><value>xml</value></param></params></methodResponse>",
                 "string:xml"},
        ReadCase{"String", Response("<value><string>abc</string></value>"), "string:abc"},
        ReadCase{"Int", Response("<value><int>42</int></value>"), "int:42"},
        ReadCase{"I4", Response("<value><i4>-7</i4></value>"), "int:-7"},
        ReadCase{"UntypedValueIsString", Response("<value>abc</value>"), "string:abc"},
        ReadCase{"NullMarkerIsEmptyString", Response("<value>[NULL]</value>"), "string:"},
        ReadCase{"SpacesKept", Response("<value><string>  a b  </string></value>"), "string:  a b  "},
        ReadCase{"Double", Response("<value><double>2.5</double></value>"), "double:2.5"},
        ReadCase{"Boolean", Response("<value><boolean>1</boolean></value>"), "bool:1"},
        ReadCase{"BooleanWord", Response("<value><boolean>FALSE</boolean></value>"), "bool:0"},
        ReadCase{"Base64AsDelivered", Response("<value><base64>AAEC\r\nAwQF</base64></value>"),
                 "base64:AAEC\r\nAwQF"},
        ReadCase{"DateTimeAnyCase",
                 Response("<VALUE><DateTime.ISO8601>20240131T13:05:09</dAtEtImE.iSo8601></VALUE>"),
                 "date:20240131T13:05:09"},
        ReadCase{"TagNamesTrimmed", Response("<value>< int >5</int ></value>"), "int:5"},
        ReadCase{"EntitiesAndUtf8", Response("<value><string>A\xC3\xB1o &lt;&#x20AC;&gt;</string></value>"),
                 "string:A\xF1o <\x80>"},
        ReadCase{"LastTopLevelValueWins",
                 Response("<value><int>1</int></value><value><string>two</string></value>"), "string:two"},
        ReadCase{"EndsAtZeroByte",
                 Response("<value><int>1</int></value>") + std::string(1, '\0') +
                     Response("<value><int>2</int></value>"),
                 "int:1"},
        ReadCase{"ArrayOfInts",
                 Response(Array("<value><int>1</int></value><value><int>2</int></value>"
                                "<value><int>3</int></value>")),
                 "array[int:1,int:2,int:3]"},
        ReadCase{
            "StructArrayStruct",
            Response(Struct(Member("a", "<value><int>1</int></value>") +
                            Member("list",
                                   Array("<value>x</value>" +
                                         Struct(Member("deep", "<value><boolean>1</boolean></value>") +
                                                Member("d2", "<value><double>-0.5</double></value>")) +
                                         "<value><i4>3</i4></value>")) +
                            Member("z", "<value><string>last</string></value>"))),
            "struct{a=int:1,list=array[string:x,struct{deep=bool:1,d2=double:-0.5},int:3],z=string:last}"},
        ReadCase{"FaultResponse",
                 Decl + "<methodResponse><fault>" +
                     Struct(Member("faultCode", "<value><int>4</int></value>") +
                            Member("faultString", "<value><string>Too many parameters</string></value>")) +
                     "</fault></methodResponse>",
                 "fault:4:Too many parameters"},
        ReadCase{"NormalStructWithFaultCodeIsFault",
                 Response(Struct(Member("FAULTCODE", "<value><int>7</int></value>") +
                                 Member("faultString", "<value>oops</value>"))),
                 "fault:7:oops"},
        // A top-level string is stored as delivered, so GetString unescapes it once more.
        ReadCase{"TopLevelStringUnescapedOnceMore", Response("<value><string>a&amp;amp;b</string></value>"),
                 "string:a&b"},
        ReadCase{"MemberStringKeepsDeliveredText",
                 Response(Struct(Member("s", "<value><string>a&amp;amp;b</string></value>"))),
                 "struct{s=string:a&amp;b}"},
        // Dropped without an error: unknown types, CDATA, self-closing values, a second run of text.
        ReadCase{"DroppedValues",
                 Response(Array("<value><i8>5</i8></value><value><![CDATA[c]]></value><value/>"
                                "<value><string>a<!-- c -->b</string></value><value><nil/></value>")),
                 "array[string:a]"},
        ReadCase{"StructEndClosesAnOpenArray",
                 Response("<value><struct><member><name>a</name><value><array><data>"
                          "<value><int>1</int></value></data></struct></struct></value>"),
                 "struct{a=array[int:1]}"},
        ReadCase{"ArrayEndIgnoredInsideStruct",
                 Response(Struct("</array>" + Member("a", "<value><int>1</int></value>"))),
                 "struct{a=int:1}"},
        // Containers left open at the params end tag.
        ReadCase{"OpenStructAtParamsEnd",
                 Decl + "<methodResponse><params><param><value><struct>" +
                     Member("a", "<value><int>1</int></value>") + "</params></methodResponse>",
                 "struct{a=int:1}"},
        ReadCase{"OpenArrayAroundOpenStructAtParamsEnd",
                 Decl + "<methodResponse><params><param><value><array><data><value><struct>" +
                     Member("a", "<value><int>1</int></value>") + "</params>",
                 "array[]"},
        ReadCase{"NothingOpenAfterParamsEnd",
                 Decl + "<params><value><struct>" + Member("a", "<value><int>1</int></value>") +
                     "</params><value><int>9</int></value>",
                 "int:9"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST(Reader, EmptyStringMemberNeedsFixNulls) {
    const std::string text = Response(
        Struct(Member("a", "<value><string></string></value>") + Member("b", "<value><int>1</int></value>")));
    EXPECT_EQ(Read(text, false), "struct{b=int:1}");
    EXPECT_EQ(Read(text, true), "struct{a=string:,b=int:1}");
}

// A member whose value is dropped leaves its name pending; the next container closed into the
// struct takes it, and the enclosing member's own name stays behind.
TEST(Reader, DroppedValueNameGoesToTheNextContainer) {
    RpcResponseReader reader;
    EXPECT_EQ(Read(reader, Response(Struct(Member("outer", Struct(Member("lost", "<value><nil/></value>") +
                                                                  Member("k", "<value>v</value>")))))),
              "struct{lost=struct{k=string:v}}");
    // "outer" is still pending: a struct value without a name of its own now takes it.
    EXPECT_EQ(Read(reader, Response(Struct(Struct(Member("m", "<value><int>1</int></value>"))))),
              "struct{outer=struct{m=int:1}}");
}

TEST(Reader, CarriesStateOverToTheNextResponse) {
    RpcResponseReader reader;
    // Cut after an open struct and a member name: the struct and the name wait.
    EXPECT_EQ(Read(reader, Decl + "<methodResponse><params><param><value><struct><member>"
                                  "<name>outer</name><value>"),
              "none");
    // The next response's struct is closed into the waiting one, which the params end tag makes
    // the result.
    const std::string normal = Response(Struct(Member("error", "<value><string>0</string></value>")));
    EXPECT_EQ(Read(reader, normal), "struct{outer=struct{error=string:0}}");
    // The params end tag emptied the stack and the names: the same text now reads plainly.
    EXPECT_EQ(Read(reader, normal), "struct{error=string:0}");

    // A start tag whose text has not arrived yet takes the first text of the next response.
    EXPECT_EQ(Read(reader, Decl + "<methodResponse><params><param><value><string>"), "none");
    EXPECT_EQ(Read(reader, "hello <?xml version=\"1.0\"?>"), "string:hello ");
}

TEST(Reader, EachResponseGetsANewResult) {
    RpcResponseReader reader;
    reader.ParseResponse(Response("<value><int>1</int></value>"));
    RpcResultPtr first = reader.CallResult();
    reader.ParseResponse("");
    EXPECT_EQ(Describe(*first), "int:1");
    EXPECT_NE(first, reader.CallResult());
    EXPECT_EQ(Describe(*reader.CallResult()), Fault600);
}

struct ErrorCase {
    const char* name;
    std::string text;
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderErrors : public testing::TestWithParam<ErrorCase> {};

template <typename E> std::string MessageOf(const std::string& text) {
    RpcResponseReader reader;
    try {
        reader.ParseResponse(text);
    } catch (const E& e) {
        return e.Message();
    }
    return "no error; result " + Describe(*reader.CallResult());
}

TEST_P(ReaderErrors, ConversionErrorPassesOut) {
    EXPECT_EQ(MessageOf<ConversionError>(GetParam().text), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderErrors,
    testing::Values(ErrorCase{"IntTrailingSpace", Response("<value><int>12 </int></value>"),
                              "'12 ' is not a valid integer value"},
                    ErrorCase{"IntOutOfRange", Response("<value><i4>2147483648</i4></value>"),
                              "'2147483648' is not a valid integer value"},
                    ErrorCase{"Double", Response("<value><double>2,5</double></value>"),
                              "'2,5' is not a valid floating point value"},
                    ErrorCase{"Boolean", Response("<value><boolean>yes</boolean></value>"),
                              "'yes' is not a valid boolean value"},
                    ErrorCase{
                        "DateTimeExtendedForm",
                        Response("<value><dateTime.iso8601>2024-01-31T13:05:09</dateTime.iso8601></value>"),
                        "'1-' is not a valid integer value"},
                    ErrorCase{"MemberText", Response(Struct(Member("n", "<value><int>x</int></value>"))),
                              "'x' is not a valid integer value"},
                    ErrorCase{"ElementText", Response(Array("<value><double>x</double></value>")),
                              "'x' is not a valid floating point value"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(Reader, OtherErrorsPassOut) {
    // A value for a struct while no name waits.
    EXPECT_EQ(MessageOf<ListIndexError>(Response(Struct("<member><value><int>1</int></value></member>"))),
              "List index out of bounds (-1)");
    EXPECT_EQ(MessageOf<ListIndexError>(Response(Struct("<member>" + Array("") + "</member>"))),
              "List index out of bounds (-1)");
    // A fault struct without its text.
    EXPECT_EQ(MessageOf<XmlRpcError>(Decl + "<methodResponse><fault>" +
                                      Struct(Member("faultCode", "<value><int>4</int></value>")) +
                                      "</fault></methodResponse>"),
              "Key [faultString] not found");
}

TEST(Reader, ValuesStoredBeforeAnErrorStay) {
    RpcResponseReader reader;
    EXPECT_THROW(reader.ParseResponse(Response("<value><int>5</int></value><value><int>x</int></value>")),
                 ConversionError);
    EXPECT_EQ(Describe(*reader.CallResult()), "int:5");
}

// Nesting depth of a result made of arrays, walked without recursion.
int ArrayDepth(RpcArrayPtr a) {
    int depth = 1;
    while (a->Count() > 0 && a->GetItem(0).IsArray()) {
        a = a->GetItem(0).GetArray();
        ++depth;
    }
    return depth;
}

std::string Nested(int levels, const std::string& open, const std::string& close) {
    std::string text = Decl + "<methodResponse><params><param>";
    for (int i = 0; i < levels; ++i)
        text += open;
    text += "<value><int>1</int></value>";
    for (int i = 0; i < levels; ++i)
        text += close;
    return text + "</param></params></methodResponse>";
}

TEST(Reader, DeepNestingIsBounded) {
    const std::string open = "<value><array><data>", close = "</data></array></value>";
    RpcResponseReader reader;
    reader.ParseResponse(Nested(1000, open, close));
    ASSERT_TRUE(reader.CallResult()->IsArray());
    EXPECT_EQ(ArrayDepth(reader.CallResult()->GetArray()), 1000);

    RpcResponseReader deeper;
    try {
        deeper.ParseResponse(Nested(1001, open, close));
        FAIL() << "no error";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.Message(), "XML-RPC response nested deeper than 1000 levels");
    }

    // Open containers left over from an earlier response count too.
    RpcResponseReader carried;
    std::string openOnly = Decl;
    for (int i = 0; i < 600; ++i)
        openOnly += "<struct>";
    carried.ParseResponse(openOnly);
    EXPECT_THROW(carried.ParseResponse(
                     Nested(500, "<value><struct><member><name>n</name>", "</member></struct></value>")),
                 ConversionError);
}

} // namespace
