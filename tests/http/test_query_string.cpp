// Query decoding and parameter lookup, as the endpoint reads a request target.
#include "http/QueryString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Params = std::vector<std::string>;

// One table row: the name becomes the generated test's name, the target is the raw request target,
// and the expected pieces must match in count, order and content.
struct DecodeCase {
    const char* name;
    std::string target;
    Params expected;
};

// Prints a row as its name only, so failure messages stay readable even for rows whose target
// holds byte zero, control or high bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state; it only lets TEST_P take DecodeCase rows.
class DecodeQuery : public testing::TestWithParam<DecodeCase> {};

// The whole vector is compared, so empty pieces count: "/x?a=1&&b=2&" must give four pieces, two
// of them empty.
TEST_P(DecodeQuery, GivesTheDecodedPieces) {
    EXPECT_EQ(Http::decodeQueryParams(GetParam().target), GetParam().expected);
}

// Pieces are split at "&" before decoding, so "%3D" and "%26" never split. In "%%41b", the first
// "%" is followed by "%4", which is not hex, so all three bytes are dropped and "1b" is left. The
// lambda names each test after its row, so row names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeQuery,
    testing::Values(DecodeCase{"NoQuery", "/path", {}}, DecodeCase{"EmptyQuery", "/?", {}},
                    DecodeCase{"OnePiece", "/?studyUID=1.2.3", {"studyUID=1.2.3"}},
                    DecodeCase{"SplitAtEveryAmpersand", "/x?a=1&&b=2&", {"a=1", "", "b=2", ""}},
                    DecodeCase{"OnlyFirstQuestionMarkCounts", "/?a=b?c", {"a=b?c"}},
                    DecodeCase{"PlusIsBlank", "/?q=a+b++c", {"q=a b  c"}},
                    DecodeCase{"EscapedDot", "/?studyUID=1%2E2%2e3", {"studyUID=1.2.3"}},
                    DecodeCase{"EscapedPlusStaysPlus", "/?q=a%2Bb", {"q=a+b"}},
                    DecodeCase{"EscapedAmpersandAndEqualsAfterSplit", "/?a%3Db%26c=d", {"a=b&c=d"}},
                    DecodeCase{"HighByte", "/?q=%E9t%C3%A9", {"q=\xE9t\xC3\xA9"}},
                    DecodeCase{"ByteZeroDropped", "/?q=a%00b", {"q=ab"}},
                    DecodeCase{"ShortEscapeAtEndDropped", "/?q=ab%4", {"q=ab"}},
                    DecodeCase{"LonePercentAtEndDropped", "/?q=ab%", {"q=ab"}},
                    DecodeCase{"NonHexEscapeDropped", "/?q=a%zzb", {"q=ab"}},
                    DecodeCase{"HalfHexEscapeDropped", "/?q=a%4gb&r=%g4", {"q=ab", "r="}},
                    DecodeCase{"EscapeCutByAmpersand", "/?q=a%4&r=1", {"q=a", "r=1"}},
                    DecodeCase{"PercentAfterPercentSwallowsTwo", "/?q=%%41b", {"q=1b"}},
                    DecodeCase{"EscapedPercentIsNotDecodedAgain", "/?q=%2541", {"q=%41"}},
                    DecodeCase{"EscapedByteZeroAsText", "/?q=%2500", {"q=%00"}},
                    DecodeCase{"RawControlBytesKept", "/?q=a\tb\x01", {"q=a\tb\x01"}},
                    DecodeCase{"FragmentIsPartOfTheQuery", "/?q=1#x", {"q=1#x"}},
                    DecodeCase{"OnlyAmpersand", "/?&", {"", ""}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

// A name is matched against the text before an entry's first "=" without regard to case, and the
// value is everything after that "=". "STUDYUID=first=part" therefore gives "first=part". No match
// gives "", the same as an empty value.
TEST(ParamValue, FirstEntryWhoseNameMatchesWithoutRegardToCase) {
    const Params params = {"other=1", "studyuid", "xstudyUID=no", "STUDYUID=first=part", "studyUID=second"};
    EXPECT_EQ(Http::paramValue(params, "studyUID"), "first=part");
    EXPECT_EQ(Http::paramValue({"studyUID="}, "studyUID"), "");
    EXPECT_EQ(Http::paramValue({"a=1", "studyUID"}, "studyUID"), ""); // a name without "=" is no entry
    EXPECT_EQ(Http::paramValue({}, "studyUID"), "");
    EXPECT_EQ(Http::paramValue(Http::decodeQueryParams("/favicon.ico?StudyUid=1.2%2E3+4"), "studyUID"),
              "1.2.3 4");
    // An escaped "=" in the name is an "=" once decoded: the name ends there.
    EXPECT_EQ(Http::paramValue(Http::decodeQueryParams("/?studyUID%3Dx=y"), "studyUID"), "x=y");
}
