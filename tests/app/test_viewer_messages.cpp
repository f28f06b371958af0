// The messages for Horos's failure forms and refusals (the whole path, with the real binary, is
// in tests/blackbox/test_horos_outcomes.py).
#include "app/ViewerMessages.h"
#include "net/HttpClientErrors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

// The study UID that every case passes in and every expected text quotes as "study 1.2.3".
const std::string kUid = "1.2.3";
// Horos's answer to missing parameters: the document stands as the reason phrase.
const std::string kMissing =
    "HTTP/1.0 400 <?xml version=\"1.0\"?><methodResponse><params><param><value><struct>"
    "<member><name>error</name><value>400</value></member></struct></value></param>"
    "</params></methodResponse>";

// Raise throws the exception under test; Call and Node go to ViewerErrorMessage with it, and
// Message is the exact text it must return.
struct ErrorCase {
    const char* Name;
    std::function<void()> Raise;
    ViewerCall Call;
    std::string Node;
    std::string Message;
};

class ViewerErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ViewerErrors, ReadAsWhatTheyMean) {
    const ErrorCase& c = GetParam();
    // Counts how often the settings-path callback runs, so the path is looked up only when the
    // message needs it.
    int pathAsked = 0;
    try {
        c.Raise();
        // Reached only when Raise returned without throwing.
        FAIL() << "nothing raised";
    } catch (const std::exception& e) {
        // The message function gets only the std::exception base and has to tell the error kinds
        // apart by itself.
        EXPECT_EQ(ViewerErrorMessage(e, c.Call, kUid, c.Node,
                                     [&] {
                                         ++pathAsked;
                                         return std::string("/home/ana/.config/Vestrak/Vestrak.ini");
                                     }),
                  c.Message);
    }
    // The path must be asked for exactly once when the message names the settings file, and never
    // otherwise.
    EXPECT_EQ(pathAsked, c.Message.find("Vestrak.ini") != std::string::npos ? 1 : 0);
}

// The same 400 document gives the missing-node hint only for a retrieve with an empty node; for a
// find, or for a named node, it is cut down to "error 400" after the status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ViewerErrors,
    ::testing::Values(
        ErrorCase{"EmptyNode", [] { throw HttpStatusError(kMissing, 400, ""); }, ViewerCall::Retrieve, "",
                  "Horos cannot retrieve study 1.2.3: no DICOM node is set (node= in "
                  "/home/ana/.config/Vestrak/Vestrak.ini)."},
        ErrorCase{"DocumentAsReasonPhrase", [] { throw HttpStatusError(kMissing, 400, ""); },
                  ViewerCall::Find, "", "HTTP/1.0 400 error 400"},
        ErrorCase{"DocumentForANamedNode", [] { throw HttpStatusError(kMissing, 400, ""); },
                  ViewerCall::Retrieve, "PACS", "HTTP/1.0 400 error 400"},
        ErrorCase{"NoDocumentReasonStays",
                  [] { throw HttpStatusError("HTTP/1.0 500 invalid XMLRPC method call: x", 500, ""); },
                  ViewerCall::Find, "", "HTTP/1.0 500 invalid XMLRPC method call: x"},
        ErrorCase{"BrokenDocumentStays",
                  [] {
                      // A cut-off document cannot be read, so the reason phrase is kept as it
                      // came.
                      throw HttpStatusError("HTTP/1.0 400 <?xml version=\"1.0\"?><methodResponse><par", 400,
                                            "");
                  },
                  ViewerCall::Find, "", "HTTP/1.0 400 <?xml version=\"1.0\"?><methodResponse><par"},
        ErrorCase{"StatusThatIsNoHttpStatus",
                  [] { throw HttpClientError("Invalid HTTP response: bad status"); }, ViewerCall::Find, "",
                  "Horos could not read its database: it sent an error code in place of an HTTP status "
                  "(Invalid HTTP response: bad status)."},
        ErrorCase{"ClosedWithoutAnswer", [] { throw ConnectionClosedError(); }, ViewerCall::Display, "",
                  "Horos gave no answer and closed the connection: Connection Closed Gracefully."},
        ErrorCase{"OthersStay", [] { throw SocketError(10061, "Connection refused."); }, ViewerCall::Retrieve,
                  "", "Socket Error # 10061\r\nConnection refused."}),
    [](const auto& info) { return std::string(info.param.Name); });

// RetrieveRefusalTexts turns the viewer's refusal code into a technical Line and a Spanish Summary
// and Body, each naming the study and the node.
TEST(RetrieveRefusals, NameTheStudyTheNodeAndWhatTheCodeMeans) {
    const RetrieveRefusal noNode = RetrieveRefusalTexts("-2", kUid, "pacs");
    EXPECT_EQ(noNode.Line, "Horos cannot retrieve study 1.2.3: it has no DICOM node \"pacs\" (the name must "
                           "match the node's description in Horos exactly, letter case included)");
    EXPECT_EQ(noNode.Summary, "Horos no trae el estudio");
    EXPECT_EQ(noNode.Body, "Estudio 1.2.3: Horos no tiene el nodo «pacs». El nombre debe ser igual a la "
                           "descripción del nodo en Horos, mayúsculas incluidas.");
    // Code -3: the named node does not have the study.
    EXPECT_EQ(RetrieveRefusalTexts("-3", kUid, "PACS").Body, "Estudio 1.2.3: el nodo «PACS» no lo tiene.");
    // Code -1: the retrieve from the node failed, with no further reason given.
    EXPECT_EQ(RetrieveRefusalTexts("-1", kUid, "PACS").Line,
              "Horos failed to retrieve study 1.2.3 from DICOM node \"PACS\"");
    // A code Horos does not document is shown as it came; a node in the old code page as UTF-8.
    EXPECT_EQ(RetrieveRefusalTexts("7\n", kUid,
                                   "RADIOLOG\xcd"
                                   "A")
                  .Line,
              "Horos refused to retrieve study 1.2.3 from DICOM node \"RADIOLOG\xc3\x8d"
              "A\" (error 7\\x0a)");
}

} // namespace
