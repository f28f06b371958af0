// The lenient pull scanner: the parts it reports, what character data it delivers, and that no
// malformed or cut document makes it misbehave.
#include "xmlrpc/XmlScanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every part of a document as "<kind>:<name or content>", the way the reader sees them.
std::vector<std::string> parts(std::string_view doc, bool normalize = false) {
    // The scanner is loaded before normalisation is set; each scan() that returns true reports one
    // part, read through part(), name() and content().
    XmlRpc::XmlScanner s;
    s.load(doc);
    s.setNormalize(normalize);
    std::vector<std::string> out;
    while (s.scan()) {
        switch (s.part()) {
        case XmlRpc::XmlPart::Declaration:
            // Declarations, instructions, doctypes and tags report their name; comments, character
            // data and CDATA report their content.
            out.push_back("D:" + s.name());
            break;
        case XmlRpc::XmlPart::Instruction:
            out.push_back("I:" + s.name());
            break;
        case XmlRpc::XmlPart::Comment:
            out.push_back("M:" + s.content());
            break;
        case XmlRpc::XmlPart::DocType:
            out.push_back("T:" + s.name());
            break;
        case XmlRpc::XmlPart::StartTag:
            out.push_back("S:" + s.name());
            break;
        case XmlRpc::XmlPart::EmptyTag:
            out.push_back("Y:" + s.name());
            break;
        case XmlRpc::XmlPart::EndTag:
            out.push_back("E:" + s.name());
            break;
        case XmlRpc::XmlPart::CharData:
            out.push_back("C:" + s.content());
            break;
        case XmlRpc::XmlPart::CData:
            out.push_back("A:" + s.content());
            break;
        case XmlRpc::XmlPart::None:
            out.push_back("?");
            break;
        }
    }
    // Once scan() returns false, part() must report None.
    EXPECT_EQ(s.part(), XmlRpc::XmlPart::None);
    return out;
}

using V = std::vector<std::string>;

struct PartsCase {
    const char* name;
    std::string doc;
    V parts;
};

void PrintTo(const PartsCase& c, std::ostream* os) {
    *os << c.name;
}

class ScannerParts : public testing::TestWithParam<PartsCase> {};

TEST_P(ScannerParts, ReportsTheseParts) {
    EXPECT_EQ(parts(GetParam().doc), GetParam().parts);
}

// Quotes hide > and /> in attribute values. The DOCTYPE's name is the keyword itself, and a quoted
// > in its internal subset does not end it. CDATA keeps markup and references unchanged. Unmatched
// end tags are still reported, and a new < ends an unclosed tag. A cut tag, comment, CDATA or
// declaration is still reported with what it holds. A lone "<" is a start tag with an empty name,
// and a zero byte ends the document.
INSTANTIATE_TEST_SUITE_P(
    Documents, ScannerParts,
    testing::Values(PartsCase{"Tags", "<a x='1>2' y=\"/>\">t</a >", {"S:a", "C:t", "E:a"}},
                    PartsCase{"SkippedKinds",
                              "<?xml version=\"1.0\"?><!-- c --><?pi data?>"
                              "<!DOCTYPE d [<!ENTITY e \"v>\">]><v/><s /><![CDATA[<x>&amp;]]>",
                              {"D:xml", "M: c ", "I:pi", "T:DOCTYPE", "Y:v", "Y:s", "A:<x>&amp;"}},
                    PartsCase{"WhitespaceRunsUnchanged",
                              "<a>\r\n  <b> x </b>\t</a>",
                              {"S:a", "C:\r\n  ", "S:b", "C: x ", "E:b", "C:\t", "E:a"}},
                    PartsCase{"Unbalanced", "</x><a><b>text", {"E:x", "S:a", "S:b", "C:text"}},
                    // Brackets nest only in a <!...> declaration, not in a tag.
                    PartsCase{"BracketsInATag", "<a b=[>t</a c=]><d [/>", {"S:a", "C:t", "E:a", "Y:d"}},
                    PartsCase{"MissingCloseBracket", "<value<string>x", {"S:value", "S:string", "C:x"}},
                    PartsCase{"CutTag", "<a>1</a><value", {"S:a", "C:1", "E:a", "S:value"}},
                    PartsCase{"CutQuotedAttribute", "<a b='x>y", {"S:a"}},
                    PartsCase{"CutComment", "<a><!-- open", {"S:a", "M: open"}},
                    PartsCase{"CutCData", "<![CDATA[abc", {"A:abc"}},
                    PartsCase{"CutDeclaration", "<?xml version", {"D:xml"}},
                    PartsCase{"LoneMarkupStart", "<", {"S:"}},
                    PartsCase{"EndsAtZeroByte", std::string("<a>x\0<b>y</b>", 13), {"S:a", "C:x"}}),
    [](const testing::TestParamInfo<PartsCase>& info) { return std::string(info.param.name); });

TEST(Scanner, NormalisationTrimsAndSkipsBlankRuns) {
    // With normalisation, runs of only whitespace are skipped and other text is trimmed at both
    // ends while inner spaces stay.
    EXPECT_EQ(parts("<a>\r\n  <b> x y </b>\t</a>", true), (V{"S:a", "S:b", "C:x y", "E:b", "E:a"}));
}

// Character data of a document: the scanner's conversion and reference handling.
struct TextCase {
    const char* name;
    std::string doc;
    std::string text;
};

void PrintTo(const TextCase& c, std::ostream* os) {
    *os << c.name;
}

class ScannerText : public testing::TestWithParam<TextCase> {};

// Normalisation is off, so every character data part arrives unchanged and the parts are
// concatenated.
TEST_P(ScannerText, DeliversThisText) {
    XmlRpc::XmlScanner s;
    s.load(GetParam().doc);
    s.setNormalize(false);
    std::string text;
    while (s.scan())
        if (s.part() == XmlRpc::XmlPart::CharData)
            text += s.content();
    EXPECT_EQ(text, GetParam().text);
}

const std::string decl = "<?xml version=\"1.0\"?>";

// A declaration naming no encoding or UTF-8 turns on conversion from UTF-8; another encoding, or
// no declaration, passes bytes through unchanged. The five predefined entities and well-formed
// character references are replaced. An undeclared entity becomes its bare name, converted like
// other text. Malformed references, including zero, too-large and surrogate code points, stay as
// written. Malformed UTF-8 yields substitute bytes while the ASCII around it survives.
INSTANTIATE_TEST_SUITE_P(
    Documents, ScannerText,
    testing::Values(
        TextCase{"PredefinedEntities", "<s>&lt;&gt;&amp;&apos;&quot;</s>", "<>&'\""},
        TextCase{"CharacterReferences", "<s>&#65;&#x42;&#X43;&#233;&#x20AC;&#x4E2D;</s>", "ABC\xE9\x80\xBF"},
        TextCase{"UndeclaredEntityIsItsName", "<s>a&nbsp;b&ent;</s>", "anbspbent"},
        TextCase{"NotReferences", "<s>&bogus &; a&b &#; &#xZZ; &#0; &#1114112; &#xD800; &</s>",
                 "&bogus &; a&b &#; &#xZZ; &#0; &#1114112; &#xD800; &"},
        TextCase{"Utf8WithoutEncoding", decl + "<s>A\xC3\xB1o \xE2\x82\xAC\xE6\xBC\xA2!</s>",
                 "A\xF1o \x80\xBF!"},
        TextCase{"Utf8Named", "<?xml version='1.0' encoding='utf-8'?><s>\xC3\xA9</s>", "\xE9"},
        TextCase{"OtherEncodingRaw", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><s>\xC3\xA9\xE9</s>",
                 "\xC3\xA9\xE9"},
        TextCase{"NoDeclarationRaw", "<s>\xC3\xA9\xFF</s>", "\xC3\xA9\xFF"},
        TextCase{"Utf8EntityNameConverted", decl + "<s>&\xC3\xA9;</s>", "\xE9"},
        TextCase{"MalformedUtf8", decl + "<s>\xC3(\xFF\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80|\xE2\x82</s>",
                 "\xBF(\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF\xBF|\xBF"},
        TextCase{"FourByteAndC1", decl + "<s>\xF0\x9F\x98\x80\xC2\x81\xC2\x80</s>", "\xBF\x81\xBF"}),
    [](const testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// convertsUtf8 is turned on by the declaration, and loading a document without one must turn it
// off again, so the next text passes through raw.
TEST(Scanner, ReloadResetsTheEncodingMode) {
    XmlRpc::XmlScanner s;
    s.load(decl + "<s>x</s>");
    s.setNormalize(false);
    while (s.scan()) {
    }
    EXPECT_TRUE(s.convertsUtf8());
    s.load("<s>\xC3\xA9</s>");
    // The first scan reports the start tag and the second the character data.
    ASSERT_TRUE(s.scan());
    ASSERT_TRUE(s.scan());
    EXPECT_FALSE(s.convertsUtf8());
    EXPECT_EQ(s.content(), "\xC3\xA9");
}

// Every cut of a document full of constructs scans to its end; under the sanitizers this also
// shows that no cut makes the scanner read past the text.
TEST(Scanner, EveryPrefixOfADocumentScansToTheEnd) {
    // Each kind of construct appears, so the prefixes cut inside and between all of them.
    const std::string doc = decl +
                            "<!DOCTYPE x [<!ENTITY a 'b'>]><!-- c --><?p q?><methodResponse a=\"1\" b='>'>"
                            "<value><string>\xC3\xA9&amp;&#233;&#x20AC;&zz;</string></value><v/>"
                            "<![CDATA[ d ]]></methodResponse>";
    for (std::size_t n = 0; n <= doc.size(); ++n) {
        XmlRpc::XmlScanner s;
        s.load(std::string_view(doc.data(), n));
        // Even and odd lengths alternate normalisation so both paths see cut input.
        s.setNormalize(n % 2 == 0);
        std::size_t parts = 0;
        // The bound allows at most one part per byte, so a scan that stops advancing fails here
        // instead of looping forever.
        while (s.scan())
            ASSERT_LT(++parts, doc.size() + 1) << "prefix " << n;
    }
}

} // namespace
