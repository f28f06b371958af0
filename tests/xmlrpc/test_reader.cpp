// The response reader on whole response texts: what each document reads as, the errors that pass
// out, the rules for malformed documents and what carries over between responses on one reader.
#include "tests/support/RpcItemDescription.h"
#include "xmlrpc/RpcArray.h"
#include "xmlrpc/RpcResponseReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The declaration line, ending in CR LF, that the response helpers put in front.
const std::string decl = "<?xml version=\"1.0\"?>\r\n";

// A response document around the text of one value.
std::string response(const std::string& value) {
    // Callers supply the value element themselves, and no whitespace is added between tags.
    return decl + "<methodResponse><params><param>" + value + "</param></params></methodResponse>";
}

// These builders add no whitespace either, so each test controls every byte of the nested text.
std::string member(const std::string& name, const std::string& value) {
    return "<member><name>" + name + "</name>" + value + "</member>";
}

std::string structValue(const std::string& members) {
    return "<value><struct>" + members + "</struct></value>";
}

std::string array(const std::string& values) {
    return "<value><array><data>" + values + "</data></array></value>";
}

// Parses on the given reader, so state left by earlier texts on it carries over, then describes
// the result it ends with.
std::string read(XmlRpc::RpcResponseReader& reader, const std::string& text) {
    reader.parseResponse(text);
    return describe(*reader.callResult());
}

// A fresh reader each time, so nothing carries over; fixNulls is off unless asked for.
std::string read(const std::string& text, bool fixNulls = false) {
    XmlRpc::RpcResponseReader reader;
    reader.fixNulls(fixNulls);
    return read(reader, text);
}

// A named document and the description it must read as.
struct ReadCase {
    const char* name;
    std::string text;
    std::string result;
};

// Lets gtest name a failing case rather than print its bytes.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class ReaderReads : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderReads, GivesThisResult) {
    EXPECT_EQ(read(GetParam().text), GetParam().result);
}

// Faults the reader makes up itself: 600 for text that is empty or only whitespace and control
// bytes, 601 for text it does not take as a response.
const std::string fault600 = "fault:600:The xml-rpc server returned a empty response";
const std::string fault601 = "fault:601:Invalid payload received from xml-rpc server";

// The cases pin down that an uppercase declaration is refused while lowercase "xml" only in value
// text is read; untyped values and the [NULL] marker read as strings, the latter empty; tag names
// match in any case and are trimmed; the last top-level value wins; reading stops at a zero byte;
// a normal struct with a faultCode member reads as a fault; unknown types, CDATA, self-closing and
// nil values and text after a comment are dropped; and the params end tag makes the outermost open
// container the result.
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderReads,
    testing::Values(
        ReadCase{"Empty", "", fault600}, ReadCase{"Blank", " \r\n\t \x01 ", fault600},
        ReadCase{"UpperCaseDeclarationOnly", "<?XML VERSION=\"1.0\"?><methodResponse/>", fault601},
        ReadCase{"NotXml", "<html>Service Unavailable</html>", fault601},
        ReadCase{"XmlOnlyInsideAValue",
                 "<methodResponse><params><param><value>xml</value></param></params></methodResponse>",
                 "string:xml"},
        ReadCase{"String", response("<value><string>abc</string></value>"), "string:abc"},
        ReadCase{"Int", response("<value><int>42</int></value>"), "int:42"},
        ReadCase{"I4", response("<value><i4>-7</i4></value>"), "int:-7"},
        ReadCase{"UntypedValueIsString", response("<value>abc</value>"), "string:abc"},
        ReadCase{"NullMarkerIsEmptyString", response("<value>[NULL]</value>"), "string:"},
        ReadCase{"SpacesKept", response("<value><string>  a b  </string></value>"), "string:  a b  "},
        ReadCase{"Double", response("<value><double>2.5</double></value>"), "double:2.5"},
        ReadCase{"Boolean", response("<value><boolean>1</boolean></value>"), "bool:1"},
        ReadCase{"BooleanWord", response("<value><boolean>FALSE</boolean></value>"), "bool:0"},
        ReadCase{"Base64AsDelivered", response("<value><base64>AAEC\r\nAwQF</base64></value>"),
                 "base64:AAEC\r\nAwQF"},
        ReadCase{"DateTimeAnyCase",
                 response("<VALUE><DateTime.ISO8601>20240131T13:05:09</dAtEtImE.iSo8601></VALUE>"),
                 "date:20240131T13:05:09"},
        ReadCase{"TagNamesTrimmed", response("<value>< int >5</int ></value>"), "int:5"},
        ReadCase{"EntitiesAndUtf8", response("<value><string>A\xC3\xB1o &lt;&#x20AC;&gt;</string></value>"),
                 "string:A\xF1o <\x80>"},
        ReadCase{"LastTopLevelValueWins",
                 response("<value><int>1</int></value><value><string>two</string></value>"), "string:two"},
        ReadCase{"EndsAtZeroByte",
                 response("<value><int>1</int></value>") + std::string(1, '\0') +
                     response("<value><int>2</int></value>"),
                 "int:1"},
        ReadCase{"ArrayOfInts",
                 response(array("<value><int>1</int></value><value><int>2</int></value>"
                                "<value><int>3</int></value>")),
                 "array[int:1,int:2,int:3]"},
        ReadCase{
            "StructArrayStruct",
            response(structValue(member("a", "<value><int>1</int></value>") +
                            member("list",
                                   array("<value>x</value>" +
                                         structValue(member("deep", "<value><boolean>1</boolean></value>") +
                                                member("d2", "<value><double>-0.5</double></value>")) +
                                         "<value><i4>3</i4></value>")) +
                            member("z", "<value><string>last</string></value>"))),
            "struct{a=int:1,list=array[string:x,struct{deep=bool:1,d2=double:-0.5},int:3],z=string:last}"},
        ReadCase{"FaultResponse",
                 decl + "<methodResponse><fault>" +
                     structValue(member("faultCode", "<value><int>4</int></value>") +
                            member("faultString", "<value><string>Too many parameters</string></value>")) +
                     "</fault></methodResponse>",
                 "fault:4:Too many parameters"},
        ReadCase{"NormalStructWithFaultCodeIsFault",
                 response(structValue(member("FAULTCODE", "<value><int>7</int></value>") +
                                 member("faultString", "<value>oops</value>"))),
                 "fault:7:oops"},
        // A top-level string is stored as delivered, so getString unescapes it once more.
        ReadCase{"TopLevelStringUnescapedOnceMore", response("<value><string>a&amp;amp;b</string></value>"),
                 "string:a&b"},
        ReadCase{"MemberStringKeepsDeliveredText",
                 response(structValue(member("s", "<value><string>a&amp;amp;b</string></value>"))),
                 "struct{s=string:a&amp;b}"},
        // Dropped without an error: unknown types, CDATA, self-closing values, a second run of text.
        ReadCase{"DroppedValues",
                 response(array("<value><i8>5</i8></value><value><![CDATA[c]]></value><value/>"
                                "<value><string>a<!-- c -->b</string></value><value><nil/></value>")),
                 "array[string:a]"},
        ReadCase{"StructEndClosesAnOpenArray",
                 response("<value><struct><member><name>a</name><value><array><data>"
                          "<value><int>1</int></value></data></struct></struct></value>"),
                 "struct{a=array[int:1]}"},
        ReadCase{"ArrayEndIgnoredInsideStruct",
                 response(structValue("</array>" + member("a", "<value><int>1</int></value>"))),
                 "struct{a=int:1}"},
        // Containers left open at the params end tag.
        ReadCase{"OpenStructAtParamsEnd",
                 decl + "<methodResponse><params><param><value><struct>" +
                     member("a", "<value><int>1</int></value>") + "</params></methodResponse>",
                 "struct{a=int:1}"},
        ReadCase{"OpenArrayAroundOpenStructAtParamsEnd",
                 decl + "<methodResponse><params><param><value><array><data><value><struct>" +
                     member("a", "<value><int>1</int></value>") + "</params>",
                 "array[]"},
        ReadCase{"NothingOpenAfterParamsEnd",
                 decl + "<params><value><struct>" + member("a", "<value><int>1</int></value>") +
                     "</params><value><int>9</int></value>",
                 "int:9"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Without fixNulls the empty string element is dropped and member a vanishes with it; with
// fixNulls the text becomes [NULL], which reads as an empty string.
TEST(Reader, EmptyStringMemberNeedsFixNulls) {
    const std::string text = response(
        structValue(member("a", "<value><string></string></value>") + member("b", "<value><int>1</int></value>")));
    EXPECT_EQ(read(text, false), "struct{b=int:1}");
    EXPECT_EQ(read(text, true), "struct{a=string:,b=int:1}");
}

// A member whose value is dropped leaves its name pending; the next container closed into the
// struct takes it, and the enclosing member's own name stays behind.
TEST(Reader, DroppedValueNameGoesToTheNextContainer) {
    // Names wait on a list: the inner struct takes "lost", the most recent name, when it closes,
    // and "outer" stays on the reader for the next response.
    XmlRpc::RpcResponseReader reader;
    EXPECT_EQ(read(reader, response(structValue(member("outer", structValue(member("lost", "<value><nil/></value>") +
                                                                  member("k", "<value>v</value>")))))),
              "struct{lost=struct{k=string:v}}");
    // "outer" is still pending: a struct value without a name of its own now takes it.
    EXPECT_EQ(read(reader, response(structValue(structValue(member("m", "<value><int>1</int></value>"))))),
              "struct{outer=struct{m=int:1}}");
}

TEST(Reader, CarriesStateOverToTheNextResponse) {
    XmlRpc::RpcResponseReader reader;
    // Cut after an open struct and a member name: the struct and the name wait.
    EXPECT_EQ(read(reader, decl + "<methodResponse><params><param><value><struct><member>"
                                  "<name>outer</name><value>"),
              "none");
    // The next response's struct is closed into the waiting one, which the params end tag makes
    // the result.
    const std::string normal = response(structValue(member("error", "<value><string>0</string></value>")));
    EXPECT_EQ(read(reader, normal), "struct{outer=struct{error=string:0}}");
    // The params end tag emptied the stack and the names: the same text now reads plainly.
    EXPECT_EQ(read(reader, normal), "struct{error=string:0}");

    // A start tag whose text has not arrived yet takes the first text of the next response.
    EXPECT_EQ(read(reader, decl + "<methodResponse><params><param><value><string>"), "none");
    // The text up to the next '<', trailing space kept, fills the string element left waiting.
    EXPECT_EQ(read(reader, "hello <?xml version=\"1.0\"?>"), "string:hello ");
}

// Each parse makes a new result object; the earlier shared pointer stays valid and still describes
// int:1.
TEST(Reader, EachResponseGetsANewResult) {
    XmlRpc::RpcResponseReader reader;
    reader.parseResponse(response("<value><int>1</int></value>"));
    XmlRpc::RpcResultPtr first = reader.callResult();
    reader.parseResponse("");
    EXPECT_EQ(describe(*first), "int:1");
    EXPECT_NE(first, reader.callResult());
    EXPECT_EQ(describe(*reader.callResult()), fault600);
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

// Returns the message of an E thrown by the parse, or the result's description when the parse
// succeeds so a mismatch shows what was read; other exception types escape and fail the test.
template <typename E> std::string messageOf(const std::string& text) {
    XmlRpc::RpcResponseReader reader;
    try {
        reader.parseResponse(text);
    } catch (const E& e) {
        return e.message();
    }
    return "no error; result " + describe(*reader.callResult());
}

// Conversion errors from value text, at the top level or inside a struct or array, are not caught
// by the reader and keep the messages of the text conversions.
TEST_P(ReaderErrors, ConversionErrorPassesOut) {
    EXPECT_EQ(messageOf<Core::ConversionError>(GetParam().text), GetParam().message);
}

// The dashed date form fails on its day field, positions 6–7, which hold "1-".
INSTANTIATE_TEST_SUITE_P(
    Documents, ReaderErrors,
    testing::Values(ErrorCase{"IntTrailingSpace", response("<value><int>12 </int></value>"),
                              "'12 ' is not a valid integer value"},
                    ErrorCase{"IntOutOfRange", response("<value><i4>2147483648</i4></value>"),
                              "'2147483648' is not a valid integer value"},
                    ErrorCase{"Double", response("<value><double>2,5</double></value>"),
                              "'2,5' is not a valid floating point value"},
                    ErrorCase{"Boolean", response("<value><boolean>yes</boolean></value>"),
                              "'yes' is not a valid boolean value"},
                    ErrorCase{
                        "DateTimeExtendedForm",
                        response("<value><dateTime.iso8601>2024-01-31T13:05:09</dateTime.iso8601></value>"),
                        "'1-' is not a valid integer value"},
                    ErrorCase{"MemberText", response(structValue(member("n", "<value><int>x</int></value>"))),
                              "'x' is not a valid integer value"},
                    ErrorCase{"ElementText", response(array("<value><double>x</double></value>")),
                              "'x' is not a valid floating point value"}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

// A value or array inside a struct with no name waiting fails with ListIndexError at index -1, and
// a fault struct without faultString fails with XmlRpcError naming the key.
TEST(Reader, OtherErrorsPassOut) {
    // A value for a struct while no name waits.
    EXPECT_EQ(
        messageOf<Core::ListIndexError>(response(structValue("<member><value><int>1</int></value></member>"))),
        "List index out of bounds (-1)");
    EXPECT_EQ(messageOf<Core::ListIndexError>(response(structValue("<member>" + array("") + "</member>"))),
              "List index out of bounds (-1)");
    // A fault struct without its text.
    EXPECT_EQ(messageOf<XmlRpc::XmlRpcError>(decl + "<methodResponse><fault>" +
                                      structValue(member("faultCode", "<value><int>4</int></value>")) +
                                      "</fault></methodResponse>"),
              "Key [faultString] not found");
}

// The parse stops at the failing value but keeps what it stored: int:5 was already the result when
// "x" failed.
TEST(Reader, ValuesStoredBeforeAnErrorStay) {
    XmlRpc::RpcResponseReader reader;
    EXPECT_THROW(reader.parseResponse(response("<value><int>5</int></value><value><int>x</int></value>")),
                 Core::ConversionError);
    EXPECT_EQ(describe(*reader.callResult()), "int:5");
}

// Nesting depth of a result made of arrays, walked without recursion.
int arrayDepth(XmlRpc::RpcArrayPtr a) {
    int depth = 1;
    while (a->count() > 0 && a->getItem(0).isArray()) {
        a = a->getItem(0).getArray();
        ++depth;
    }
    return depth;
}

// Builds a response with levels copies of open, one integer value, then levels copies of close.
std::string nested(int levels, const std::string& open, const std::string& close) {
    std::string text = decl + "<methodResponse><params><param>";
    for (int i = 0; i < levels; ++i)
        text += open;
    text += "<value><int>1</int></value>";
    for (int i = 0; i < levels; ++i)
        text += close;
    return text + "</param></params></methodResponse>";
}

// The limit is 1000 container levels, one value, array and data triple each here: 1000 read back
// with depth 1000, and 1001 fail with a ConversionError.
TEST(Reader, DeepNestingIsBounded) {
    const std::string open = "<value><array><data>", close = "</data></array></value>";
    XmlRpc::RpcResponseReader reader;
    reader.parseResponse(nested(1000, open, close));
    // ASSERT stops the test before getArray is called on a result that is not an array.
    ASSERT_TRUE(reader.callResult()->isArray());
    EXPECT_EQ(arrayDepth(reader.callResult()->getArray()), 1000);

    XmlRpc::RpcResponseReader deeper;
    try {
        deeper.parseResponse(nested(1001, open, close));
        FAIL() << "no error";
    } catch (const Core::ConversionError& e) {
        EXPECT_EQ(e.message(), "XML-RPC response nested deeper than 1000 levels");
    }

    // Open containers left over from an earlier response count too.
    XmlRpc::RpcResponseReader carried;
    // Six hundred structs opened and never closed stay on the reader; the next response's 500
    // struct levels bring the total to 1100, past the 1000 limit, though 500 alone would pass.
    std::string openOnly = decl;
    for (int i = 0; i < 600; ++i)
        openOnly += "<struct>";
    carried.parseResponse(openOnly);
    EXPECT_THROW(carried.parseResponse(
                     nested(500, "<value><struct><member><name>n</name>", "</member></struct></value>")),
                 Core::ConversionError);
}

} // namespace
