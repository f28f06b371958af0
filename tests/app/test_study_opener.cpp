// The open-study sequence and the pending-study poller against one stand-in viewer that keeps
// its own state, in-process: which calls reach the viewer, in which order and for which study;
// what becomes of the pending list, the poll timer and errors.
#include "widgets/ErrorBox.h"
#include "net/HttpClient.h"
#include "app/StudyOpener.h"
#include "tests/support/WidgetTestApp.h"

#include <QTest>
#include <QTimer>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kHead = R"(<?xml version="1.0" encoding="UTF-8"?>)";

std::string Answer(const std::string& members) {
    return kHead + "<methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>";
}
std::string ErrorAnswer(const std::string& value) {
    return Answer("<member><name>error</name><value>" + value + "</value></member>");
}
const std::string kFault = kHead +
                           "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>4"
                           "</int></value></member><member><name>faultString</name><value><string>Too many "
                           "parameters</string></value></member></struct></value></fault></methodResponse>";

struct ViewerCall {
    std::string method;
    std::string study; // the UID the call names
    std::map<std::string, std::string> members;
    bool operator==(const ViewerCall& o) const { return method == o.method && study == o.study; }
};

std::ostream& operator<<(std::ostream& os, const ViewerCall& c) {
    return os << c.method << "(" << c.study << ")";
}

// A viewer with studies of its own: those it has open at once; those on its DICOM node, which a
// retrieve makes arrive after a number of finds. A method can be made to answer otherwise.
class FakeViewer {
public:
    std::set<std::string> has;
    std::set<std::string> onNode;
    int findsBeforeArrival = 1;
    // Replaces the answer of a method: returns the body, or raises as a failed transport would.
    std::map<std::string, std::function<std::string()>> answerOf;
    // Runs while a call is being answered, as other things happen while the viewer thinks.
    std::function<void(const ViewerCall&)> meanwhile;

    std::vector<ViewerCall> calls;
    std::string host;
    std::uint16_t port = 0;

    // The calls so far; safe while the worker is in the middle of one.
    std::vector<ViewerCall> Calls() {
        std::lock_guard lock(mutex_);
        return calls;
    }

    // Runs on the opener's worker thread.
    std::string Serve(const std::string& h, std::uint16_t p, const std::string& request) {
        ViewerCall call = Parse(request);
        {
            std::lock_guard lock(mutex_);
            host = h;
            port = p;
            calls.push_back(call);
        }
        if (meanwhile)
            meanwhile(call);
        if (auto it = answerOf.find(call.method); it != answerOf.end())
            return it->second();
        if (call.method == "findObject") {
            if (auto arriving = arrivals_.find(call.study);
                arriving != arrivals_.end() && --arriving->second < 0) {
                has.insert(call.study);
                arrivals_.erase(arriving);
            }
            return ErrorAnswer(has.count(call.study) ? "0" : "-1");
        }
        if (call.method == "retrieve") {
            if (!onNode.count(call.study))
                return ErrorAnswer("-3");
            arrivals_[call.study] = findsBeforeArrival;
            return ErrorAnswer("0");
        }
        return ErrorAnswer("0");
    }

    // A retrieved study shows up at the find after the next `finds` ones.
    void ArrivesAfter(const std::string& uid, int finds) { arrivals_[uid] = finds; }

private:
    static ViewerCall Parse(const std::string& request) {
        static const std::regex method("<methodName>([^<]*)</methodName>");
        static const std::regex member(R"(<name>([^<]*)</name>\s*<value><string>([^<]*)</string>)");
        ViewerCall call;
        std::smatch m;
        if (std::regex_search(request, m, method))
            call.method = m[1];
        for (auto it = std::sregex_iterator(request.begin(), request.end(), member);
             it != std::sregex_iterator(); ++it)
            call.members[(*it)[1]] = (*it)[2];
        if (call.method == "findObject") {
            static const std::regex uid(R"(\(studyInstanceUID='(.*)'\))");
            if (std::regex_match(call.members["request"], m, uid))
                call.study = m[1];
        } else if (call.method == "retrieve") {
            call.study = call.members["filterValue"];
        } else {
            call.study = call.members["StudyInstanceUID"];
        }
        return call;
    }

    std::map<std::string, int> arrivals_;
    std::mutex mutex_;
};

ViewerCall Find(const std::string& uid) {
    return {"findObject", uid, {}};
}
ViewerCall Retrieve(const std::string& uid) {
    return {"retrieve", uid, {}};
}
ViewerCall Display(const std::string& uid) {
    return {"DisplayStudy", uid, {}};
}

using Calls = std::vector<ViewerCall>;
using Studies = std::vector<std::string>;

class StudyOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetErrorBoxHook([this](const std::string& text) { errors.push_back(text); });
        ASSERT_NE(studyTimer, nullptr);
        ASSERT_NE(pollTimer, nullptr);
    }
    void TearDown() override { SetErrorBoxHook({}); }

    // A browser request for the study, as the endpoint hands it over.
    void Request(const std::string& uid) {
        opener.setCurrentStudyUid(uid);
        opener.requestOpen();
    }
    // Lets the study timer fire and its run end.
    void RunOpen() {
        QCoreApplication::processEvents();
        ASSERT_TRUE(studyTimer->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!studyTimer->isActive(), 5000);
        WaitForTheViewer();
    }
    // A run started directly, waited for.
    void Open(const std::string& uid) {
        opener.setCurrentStudyUid(uid);
        opener.openStudy();
        WaitForTheViewer();
    }
    // One tick of the poll timer, waited for.
    void Tick() {
        Guarded([this] { opener.poll(); });
        WaitForTheViewer();
    }
    // Until the conversation in hand is over and its results are in.
    void WaitForTheViewer() { QTRY_VERIFY_WITH_TIMEOUT(!opener.conversationRunning(), 5000); }

    FakeViewer viewer;
    HorosSettings settings{"viewer.example", 8080, "PACS"};
    StudyOpener opener{ViewerLink{[this](const std::string& h, std::uint16_t p, const std::string& r) {
                                      return viewer.Serve(h, p, r);
                                  },
                                  {}},
                       [this] { return settings; }};
    QTimer* studyTimer = opener.findChild<QTimer*>(QStringLiteral("studyTimer"));
    QTimer* pollTimer = opener.findChild<QTimer*>(QStringLiteral("pollTimer"));
    std::vector<std::string> errors;
};

// ---- one open-study run ----

struct RunCase {
    const char* name;
    std::function<void(FakeViewer&, HorosSettings&)> arrange;
    Calls calls;
    Studies pending;
    bool polling;
    std::vector<std::string> errors;
};

void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

class OpenStudyRun : public StudyOpenerTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(OpenStudyRun, CallsTheViewerAndKeepsTheListAsItAnswers) {
    const RunCase& c = GetParam();
    c.arrange(viewer, settings);
    Request("1.2.3");
    RunOpen();
    EXPECT_EQ(viewer.calls, c.calls);
    EXPECT_EQ(opener.pendingStudies(), c.pending);
    EXPECT_EQ(pollTimer->isActive(), c.polling);
    EXPECT_EQ(pollTimer->interval(), 5000);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(viewer.host, settings.HorosHost);
    EXPECT_EQ(viewer.port, settings.HorosPort);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenStudyRun,
    ::testing::Values(RunCase{"ViewerHasTheStudy",
                              [](FakeViewer& v, HorosSettings&) { v.has = {"1.2.3"}; },
                              Calls{Find("1.2.3")},
                              Studies{},
                              false,
                              {}},
                      RunCase{"RetrieveAccepted",
                              [](FakeViewer& v, HorosSettings&) { v.onNode = {"1.2.3"}; },
                              Calls{Find("1.2.3"), Retrieve("1.2.3")},
                              Studies{"1.2.3"},
                              true,
                              {}},
                      RunCase{"RetrieveRefused",
                              [](FakeViewer&, HorosSettings&) {},
                              Calls{Find("1.2.3"), Retrieve("1.2.3")},
                              Studies{},
                              false,
                              {}},
                      RunCase{"ViewerUnreachable",
                              [](FakeViewer& v, HorosSettings&) {
                                  v.answerOf["findObject"] = []() -> std::string {
                                      throw SocketError(10061, "Connection refused.");
                                  };
                              },
                              Calls{Find("1.2.3")},
                              Studies{},
                              false,
                              {"Socket Error # 10061\r\nConnection refused."}},
                      RunCase{"HttpErrorStatus",
                              [](FakeViewer& v, HorosSettings&) {
                                  v.onNode = {"1.2.3"};
                                  v.answerOf["retrieve"] = []() -> std::string {
                                      throw HttpStatusError("HTTP/1.1 500 Internal Server Error", 500, "");
                                  };
                              },
                              Calls{Find("1.2.3"), Retrieve("1.2.3")},
                              Studies{},
                              false,
                              {"HTTP/1.1 500 Internal Server Error."}},
                      RunCase{"ErrorSentAsInteger",
                              [](FakeViewer& v, HorosSettings&) {
                                  v.answerOf["findObject"] = [] { return ErrorAnswer("<int>-1</int>"); };
                              },
                              Calls{Find("1.2.3")},
                              Studies{},
                              false,
                              {"Item is not a string type."}},
                      RunCase{"Fault",
                              [](FakeViewer& v, HorosSettings&) {
                                  v.answerOf["findObject"] = [] { return kFault; };
                              },
                              Calls{Find("1.2.3")},
                              Studies{},
                              false,
                              {"Item is not a struct type."}},
                      RunCase{"NoErrorMember",
                              [](FakeViewer& v, HorosSettings&) {
                                  v.answerOf["findObject"] = [] {
                                      return Answer("<member><name>e</name><value>0</value></member>");
                                  };
                              },
                              Calls{Find("1.2.3")},
                              Studies{},
                              false,
                              {"Key [error] not found."}},
                      RunCase{"EmptyAnswer",
                              [](FakeViewer& v, HorosSettings&) {
                                  v.answerOf["findObject"] = [] { return std::string(); };
                              },
                              Calls{Find("1.2.3")},
                              Studies{},
                              false,
                              {"Item is not a struct type."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StudyOpenerTest, FindAndRetrieveSayWhatTheViewerExpects) {
    settings.HorosNode = "";
    Request("1.2.840.5");
    RunOpen();
    ASSERT_EQ(viewer.calls.size(), 2u);
    EXPECT_EQ(viewer.calls[0].members,
              (std::map<std::string, std::string>{
                  {"request", "(studyInstanceUID='1.2.840.5')"}, {"table", "Study"}, {"execute", "Open"}}));
    // An empty node is still asked for.
    EXPECT_EQ(viewer.calls[1].members,
              (std::map<std::string, std::string>{
                  {"serverName", ""}, {"filterKey", "StudyInstanceUID"}, {"filterValue", "1.2.840.5"}}));
}

// Only a DICOM UID reaches the viewer; anything else is one error line and no box, since a web
// page decides how often it happens.
TEST_F(StudyOpenerTest, ARunForWhatIsNoStudyUidSendsNothing) {
    viewer.has = {"1.1"};
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"*", "*"}, {"1.2\\3.4", "1.2\\\\3.4"}, {"1..2", "1..2"}, {"1.2\n", "1.2\\x0a"}};
    for (const auto& [uid, shown] : cases) {
        ::testing::internal::CaptureStderr();
        Request(uid);
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(!studyTimer->isActive(), 5000);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines, "Vestrak: Not a study UID: " + shown + "\n") << uid;
        EXPECT_FALSE(opener.conversationRunning());
    }
    EXPECT_TRUE(viewer.calls.empty());
    EXPECT_TRUE(errors.empty());
    // The race: a request with a UID, then one without inside the delay.
    ::testing::internal::CaptureStderr();
    Request("1.1");
    Request("");
    RunOpen();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vestrak: Not a study UID: \n");
    EXPECT_TRUE(viewer.calls.empty());
}

TEST_F(StudyOpenerTest, RequestsWithinTheDelayMakeOneRunForTheLatestUid) {
    viewer.has = {"1.1", "2.2"};
    Request("1.1");
    Request("2.2");
    RunOpen();
    QTest::qWait(50);
    EXPECT_EQ(viewer.calls, (Calls{Find("2.2")}));
}

// The main thread is woken once per run, however many requests come on the endpoint's threads
// while it is due.
TEST_F(StudyOpenerTest, ABurstOfRequestsWakesTheMainThreadOnce) {
    viewer.has = {"1.1", "2.2"};
    struct CountCalls : QObject {
        int queued = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            queued += event->type() == QEvent::MetaCall;
            return false;
        }
    } counter;
    opener.installEventFilter(&counter);
    std::thread endpoint([this] {
        for (int i = 0; i < 1000; ++i)
            Request(i % 2 ? "1.1" : "2.2");
    });
    endpoint.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.queued, 1) << "one wake-up for the burst";
    RunOpen();
    QTest::qWait(50);
    EXPECT_EQ(viewer.calls, (Calls{Find("1.1")}));

    // Once the run has started, the next request asks for the next one.
    viewer.calls.clear();
    Request("2.2");
    RunOpen();
    QTest::qWait(50);
    EXPECT_EQ(viewer.calls, (Calls{Find("2.2")}));
    opener.removeEventFilter(&counter);
}

TEST_F(StudyOpenerTest, TheUidIsReadOnceForTheWholeSequence) {
    viewer.onNode = {"1.1", "2.2"};
    viewer.findsBeforeArrival = 0;
    // Another browser request arrives while the viewer is still searching.
    viewer.meanwhile = [this](const ViewerCall& call) {
        if (call.method == "findObject" && viewer.calls.size() == 1)
            opener.setCurrentStudyUid("2.2");
    };
    Open("1.1");
    EXPECT_EQ(opener.pendingStudies(), Studies{"1.1"});
    Tick(); // arrives at the first poll
    EXPECT_EQ(viewer.calls, (Calls{Find("1.1"), Retrieve("1.1"), Find("1.1"), Display("1.1")}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(StudyOpenerTest, TheSameStudyRequestedAgainWhilePendingIsAddedTwice) {
    viewer.onNode = {"1.1"};
    viewer.findsBeforeArrival = 100;
    Request("1.1");
    RunOpen();
    Request("1.1");
    RunOpen();
    EXPECT_EQ(opener.pendingStudies(), (Studies{"1.1", "1.1"}));
}

// ---- the poller ----

class Poller : public StudyOpenerTest {
protected:
    // Makes the studies pending, in this order, each retrieved from the node; each arrives at
    // the find after the next findsBeforeArrival ones.
    void Pend(const Studies& uids, int findsBeforeArrival) {
        viewer.findsBeforeArrival = 1000;
        for (const std::string& uid : uids) {
            viewer.onNode.insert(uid);
            Open(uid);
        }
        ASSERT_EQ(opener.pendingStudies(), uids);
        ASSERT_TRUE(pollTimer->isActive());
        for (const std::string& uid : uids)
            viewer.ArrivesAfter(uid, findsBeforeArrival);
        viewer.calls.clear();
    }
};

TEST_F(Poller, AsksAgainUntilTheStudyHasArrivedThenDisplaysIt) {
    Pend({"1.1"}, 2);
    Tick();
    Tick();
    EXPECT_EQ(viewer.calls, (Calls{Find("1.1"), Find("1.1")}));
    EXPECT_EQ(opener.pendingStudies(), Studies{"1.1"});
    EXPECT_TRUE(pollTimer->isActive());
    Tick();
    EXPECT_EQ(viewer.calls, (Calls{Find("1.1"), Find("1.1"), Find("1.1"), Display("1.1")}));
    EXPECT_TRUE(opener.pendingStudies().empty());
    EXPECT_FALSE(pollTimer->isActive());
    EXPECT_TRUE(errors.empty());
}

TEST_F(Poller, PollsTheNewestOnlyAndLeavesTheOthersWaiting) {
    Pend({"1.1", "2.2"}, 0);
    Tick();
    EXPECT_EQ(viewer.calls, (Calls{Find("2.2"), Display("2.2")}));
    EXPECT_EQ(opener.pendingStudies(), Studies{"1.1"});
    EXPECT_FALSE(pollTimer->isActive());
}

TEST_F(Poller, AFoundDuplicateRemovesOneEntry) {
    Pend({"1.1", "1.1"}, 0);
    Tick();
    EXPECT_EQ(opener.pendingStudies(), Studies{"1.1"});
}

TEST_F(Poller, ATickWithAnEmptyListSwitchesPollingOff) {
    Pend({"1.1"}, 5);
    opener.clearPendingStudies();
    Tick();
    EXPECT_TRUE(viewer.calls.empty());
    EXPECT_FALSE(pollTimer->isActive());
}

TEST_F(Poller, AFailedFindIsRepeatedAtTheNextTick) {
    Pend({"1.1"}, 0);
    viewer.answerOf["findObject"] = []() -> std::string { throw SocketError(10061, "Connection refused."); };
    Tick();
    EXPECT_EQ(errors, std::vector<std::string>{"Socket Error # 10061\r\nConnection refused."});
    EXPECT_EQ(opener.pendingStudies(), Studies{"1.1"});
    EXPECT_TRUE(pollTimer->isActive());
    EXPECT_FALSE(opener.pollBusy());
    viewer.answerOf.clear();
    Tick();
    EXPECT_EQ(viewer.calls, (Calls{Find("1.1"), Find("1.1"), Display("1.1")}));
}

TEST_F(Poller, AFailedDisplayLeavesTheStudyGoneAndPollingOff) {
    Pend({"1.1"}, 0);
    viewer.answerOf["DisplayStudy"] = [] { return kFault; };
    Tick();
    EXPECT_EQ(errors, std::vector<std::string>{"Item is not a struct type."});
    EXPECT_TRUE(opener.pendingStudies().empty());
    EXPECT_FALSE(pollTimer->isActive());
    EXPECT_FALSE(opener.pollBusy());
    Tick();
    EXPECT_EQ(viewer.calls, (Calls{Find("1.1"), Display("1.1")}));
}

// While the viewer is busy with us, a poll tick does nothing and a run waits for its turn; the
// main thread goes on meanwhile.
TEST_F(Poller, ConversationsRunOneAtATime) {
    Pend({"1.1"}, 5);
    viewer.has.insert("2.2");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> answering{0};
    viewer.meanwhile = [&](const ViewerCall&) {
        if (answering++ == 0)
            released.wait();
    };
    opener.poll();
    QTRY_COMPARE_WITH_TIMEOUT(answering.load(), 1, 5000);
    EXPECT_TRUE(opener.pollBusy());
    QTimer fired;
    bool ticked = false;
    QObject::connect(&fired, &QTimer::timeout, [&] { ticked = true; });
    fired.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(ticked, 5000); // the event loop runs while the viewer thinks

    opener.poll(); // skipped
    Request("2.2");
    QTest::qWait(100); // the study timer fires; the run waits
    EXPECT_EQ(viewer.Calls(), (Calls{Find("1.1")}));
    release.set_value();
    QTRY_COMPARE_WITH_TIMEOUT(viewer.Calls().size(), std::size_t{2}, 5000);
    WaitForTheViewer();
    EXPECT_EQ(viewer.Calls(), (Calls{Find("1.1"), Find("2.2")}));
    EXPECT_FALSE(opener.pollBusy());
    EXPECT_EQ(opener.pendingStudies(), Studies{"1.1"});
    EXPECT_TRUE(pollTimer->isActive());
}

} // namespace
