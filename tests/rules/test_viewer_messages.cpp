// The messages for Horos's failure forms and refusals (the whole path, with the real binary, is
// in tests/blackbox/test_horos_outcomes.py).
#include "rules/ViewerMessages.h"
#include "net/HttpClientErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// The study UID every case passes; each expected text that names a study shows it as 1.2.3.
const std::string kUid = "1.2.3";
// Horos's answer to missing parameters: the document stands as the reason phrase.
const std::string kMissing =
    "HTTP/1.0 400 <?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
    "<member><name>error</name><value>400</value></member></struct></value></param>"
    "</params></methodResponse>";

// One table row: name becomes the test's suffix, raise throws the exception under test, call and
// node go to viewerErrorMessage, and message is the exact text expected back.
struct ErrorCase {
    const char* name;
    std::function<void()> raise;
    Rules::ViewerCall call;
    std::string node;
    std::string message;
};

class ViewerErrors : public ::testing::TestWithParam<ErrorCase> {};

// The exception is really thrown and caught, so viewerErrorMessage receives it as a std::exception
// reference; a case whose raise throws nothing fails instead of comparing.
TEST_P(ViewerErrors, ReadAsWhatTheyMean) {
    const ErrorCase& c = GetParam();
    // Counts calls to the settings-path callback, so the check at the end can tell whether the
    // path was looked up.
    int pathAsked = 0;
    try {
        c.raise();
        FAIL() << "nothing raised";
    } catch (const std::exception& e) {
        EXPECT_EQ(Rules::viewerErrorMessage(e, c.call, kUid, c.node,
                                     [&] {
                                         ++pathAsked;
                                         // A fixed path, so expected texts can contain it word for
                                         // word.
                                         return std::string("/home/ana/.config/Vestrak/Vestrak.ini");
                                     }),
                  c.message);
    }
    // Exactly one lookup when the expected text names the settings file (only EmptyNode here) and
    // none otherwise, so asking for the path without using it, or asking twice, fails.
    EXPECT_EQ(pathAsked, c.message.find("Vestrak.ini") != std::string::npos ? 1 : 0);
}

// The same 400 document gives three answers: Retrieve with an empty node says no node is set;
// Find, or Retrieve with a named node, reduces the document to "error 400". The last argument
// names each instance after its case, e.g. Cases/ViewerErrors.ReadAsWhatTheyMean/EmptyNode.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerErrors,
    ::testing::Values(
        ErrorCase{"EmptyNode", [] { throw Net::HttpStatusError(kMissing, 400, ""); },
                  Rules::ViewerCall::Retrieve, "",
                  "Horos cannot retrieve study 1.2.3: no DICOM node is set (node= in "
                  "/home/ana/.config/Vestrak/Vestrak.ini)."},
        ErrorCase{"DocumentAsReasonPhrase", [] { throw Net::HttpStatusError(kMissing, 400, ""); },
                  Rules::ViewerCall::Find, "", "HTTP/1.0 400 error 400"},
        ErrorCase{"DocumentForANamedNode", [] { throw Net::HttpStatusError(kMissing, 400, ""); },
                  Rules::ViewerCall::Retrieve, "PACS", "HTTP/1.0 400 error 400"},
        ErrorCase{"NoDocumentReasonStays",
                  [] { throw Net::HttpStatusError("HTTP/1.0 500 invalid XMLRPC method call: x", 500, ""); },
                  Rules::ViewerCall::Find, "", "HTTP/1.0 500 invalid XMLRPC method call: x"},
        ErrorCase{"BrokenDocumentStays",
                  [] {
                      // A document cut off partway is passed through as the reason unchanged, not
                      // reduced.
                      throw Net::HttpStatusError("HTTP/1.0 400 <?xml version=\"1.0\"?><methodResponse><par",
                                                 400, "");
                  },
                  Rules::ViewerCall::Find, "", "HTTP/1.0 400 <?xml version=\"1.0\"?><methodResponse><par"},
        ErrorCase{"StatusThatIsNoHttpStatus",
                  [] { throw Net::HttpClientError("Invalid HTTP response: bad status"); },
                  Rules::ViewerCall::Find, "",
                  "Horos could not read its database: it sent an error code in place of an HTTP status "
                  "(Invalid HTTP response: bad status)."},
        ErrorCase{"ClosedWithoutAnswer", [] { throw Net::ConnectionClosedError(); },
                  Rules::ViewerCall::Display, "",
                  "Horos gave no answer and closed the connection: Connection Closed Gracefully."},
        ErrorCase{"OthersStay", [] { throw Net::SocketError(10061, "Connection refused."); },
                  Rules::ViewerCall::Retrieve, "", "Socket Error # 10061\r\nConnection refused."}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal code arrives as text and yields an English log line plus a Spanish summary and body
// for the user: -2 means the node is unknown, -3 that the node lacks the study, -1 a failed
// retrieval.
TEST(RetrieveRefusals, NameTheStudyTheNodeAndWhatTheCodeMeans) {
    const Rules::RetrieveRefusal noNode = Rules::retrieveRefusalTexts("-2", kUid, "pacs");
    EXPECT_EQ(noNode.line, "Horos cannot retrieve study 1.2.3: it has no DICOM node \"pacs\" (the name must "
                           "match the node's description in Horos exactly, letter case included)");
    EXPECT_EQ(noNode.summary, "Horos no trae el estudio");
    EXPECT_EQ(noNode.body, "Estudio 1.2.3: Horos no tiene el nodo «pacs». El nombre debe ser igual a la "
                           "descripción del nodo en Horos, mayúsculas incluidas.");
    EXPECT_EQ(Rules::retrieveRefusalTexts("-3", kUid, "PACS").body,
              "Estudio 1.2.3: el nodo «PACS» no lo tiene.");
    // For -1 only the log line is checked; in the case after it, the control character in the code
    // is written escaped as \x0a instead of breaking the line.
    EXPECT_EQ(Rules::retrieveRefusalTexts("-1", kUid, "PACS").line,
              "Horos failed to retrieve study 1.2.3 from DICOM node \"PACS\"");
    // A code Horos does not document is shown as it came; a node in the old code page as UTF-8.
    EXPECT_EQ(Rules::retrieveRefusalTexts("7\n", kUid,
                                   "RADIOLOG\xcd"
                                   "A")
                  .line,
              "Horos refused to retrieve study 1.2.3 from DICOM node \"RADIOLOG\xc3\x8d"
              "A\" (error 7\\x0a)");
}

} // namespace
