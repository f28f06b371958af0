// Whole-stream copies and their failures.
#include "core/Exceptions.h"
#include "xmlrpc/StreamText.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// Extracting into sink first moves the read position to the end and sets eof, so getting all five
// bytes back, zero byte included, shows that streamToString reads from the start and stops at the
// end.
TEST(Streams, StreamToStringReadsFromTheStartAndLeavesThePositionAtTheEnd) {
    std::stringstream s(std::string("ab\0cd", 5));
    std::string sink;
    s >> sink; // position at the end, eof set
    EXPECT_EQ(XmlRpc::streamToString(s), std::string("ab\0cd", 5));
    EXPECT_EQ(s.tellg(), 5);
}

// After seekp(3) the two characters overwrite positions 3 and 4 instead of inserting, and the put
// position ends just past them at 5.
TEST(Streams, StringToStreamWritesAtTheCurrentPosition) {
    std::stringstream s("0123456789");
    s.seekp(3);
    XmlRpc::stringToStream("ab", s);
    EXPECT_EQ(s.str(), "012ab56789");
    EXPECT_EQ(s.tellp(), 5);
}

// Both a stream already in the bad state and an ifstream that was never opened must raise
// Core::StreamError.
TEST(Streams, FailuresRaiseStreamErrors) {
    std::stringstream bad;
    bad.setstate(std::ios::badbit);
    EXPECT_THROW(XmlRpc::stringToStream("x", bad), Core::StreamError);
    std::ifstream closed;
    EXPECT_THROW(XmlRpc::streamToString(closed), Core::StreamError);
}

} // namespace
