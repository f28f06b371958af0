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

std::string answer(const std::string& members) {
    return kHead + "<methodResponse><params><param><value><struct>" + members +
           "</struct></value></param></params></methodResponse>";
}
std::string errorAnswer(const std::string& value) {
    return answer("<member><name>error</name><value>" + value + "</value></member>");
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
    std::vector<ViewerCall> callsSoFar() {
        std::lock_guard lock(mutex_);
        return calls;
    }

    // Runs on the opener's worker thread.
    std::string serve(const std::string& h, std::uint16_t p, const std::string& request) {
        ViewerCall call = parse(request);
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
            return errorAnswer(has.count(call.study) ? "0" : "-1");
        }
        if (call.method == "retrieve") {
            if (!onNode.count(call.study))
                return errorAnswer("-3");
            arrivals_[call.study] = findsBeforeArrival;
            return errorAnswer("0");
        }
        return errorAnswer("0");
    }

    // A retrieved study shows up at the find after the next `finds` ones.
    void arrivesAfter(const std::string& uid, int finds) { arrivals_[uid] = finds; }

private:
    static ViewerCall parse(const std::string& request) {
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

ViewerCall find(const std::string& uid) {
    return {"findObject", uid, {}};
}
ViewerCall retrieve(const std::string& uid) {
    return {"retrieve", uid, {}};
}
ViewerCall display(const std::string& uid) {
    return {"DisplayStudy", uid, {}};
}

using Calls = std::vector<ViewerCall>;
using Studies = std::vector<std::string>;

class StudyOpenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Widgets::setErrorBoxHook([this](const std::string& text) { errors_.push_back(text); });
        ASSERT_NE(studyTimer_, nullptr);
        ASSERT_NE(pollTimer_, nullptr);
    }
    void TearDown() override { Widgets::setErrorBoxHook({}); }

    // A browser request for the study, as the endpoint hands it over.
    void request(const std::string& uid) {
        opener_.setCurrentStudyUid(uid);
        opener_.requestOpen();
    }
    // Lets the study timer fire and its run end.
    void runOpen() {
        QCoreApplication::processEvents();
        ASSERT_TRUE(studyTimer_->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!studyTimer_->isActive(), 5000);
        waitForTheViewer();
    }
    // A run started directly, waited for.
    void open(const std::string& uid) {
        opener_.setCurrentStudyUid(uid);
        opener_.openStudy();
        waitForTheViewer();
    }
    // One tick of the poll timer, waited for.
    void tick() {
        Widgets::guarded([this] { opener_.poll(); });
        waitForTheViewer();
    }
    // Until the conversation in hand is over and its results are in.
    void waitForTheViewer() { QTRY_VERIFY_WITH_TIMEOUT(!opener_.conversationRunning(), 5000); }

    FakeViewer viewer_;
    Rules::HorosSettings settings_{"viewer.example", 8080, "PACS"};
    App::StudyOpener opener_{
        Rules::ViewerLink{[this](const std::string& h, std::uint16_t p, const std::string& r) {
                              return viewer_.serve(h, p, r);
                          },
                          {}},
        [this] { return std::make_shared<const Rules::SettingsSnapshot>(settings_); }};
    QTimer* studyTimer_ = opener_.findChild<QTimer*>(QStringLiteral("studyTimer"));
    QTimer* pollTimer_ = opener_.findChild<QTimer*>(QStringLiteral("pollTimer"));
    std::vector<std::string> errors_;
};

// ---- one open-study run ----

struct RunCase {
    const char* name;
    std::function<void(FakeViewer&, Rules::HorosSettings&)> arrange;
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
    c.arrange(viewer_, settings_);
    request("1.2.3");
    runOpen();
    EXPECT_EQ(viewer_.calls, c.calls);
    EXPECT_EQ(opener_.pendingStudies(), c.pending);
    EXPECT_EQ(pollTimer_->isActive(), c.polling);
    EXPECT_EQ(pollTimer_->interval(), 5000);
    EXPECT_EQ(errors_, c.errors);
    EXPECT_EQ(viewer_.host, settings_.horosHost);
    EXPECT_EQ(viewer_.port, settings_.horosPort);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenStudyRun,
    ::testing::Values(RunCase{"ViewerHasTheStudy",
                              [](FakeViewer& v, Rules::HorosSettings&) { v.has = {"1.2.3"}; },
                              Calls{find("1.2.3")},
                              Studies{},
                              false,
                              {}},
                      RunCase{"RetrieveAccepted",
                              [](FakeViewer& v, Rules::HorosSettings&) { v.onNode = {"1.2.3"}; },
                              Calls{find("1.2.3"), retrieve("1.2.3")},
                              Studies{"1.2.3"},
                              true,
                              {}},
                      RunCase{"RetrieveRefused",
                              [](FakeViewer&, Rules::HorosSettings&) {},
                              Calls{find("1.2.3"), retrieve("1.2.3")},
                              Studies{},
                              false,
                              {}},
                      RunCase{"ViewerUnreachable",
                              [](FakeViewer& v, Rules::HorosSettings&) {
                                  v.answerOf["findObject"] = []() -> std::string {
                                      throw Net::SocketError(10061, "Connection refused.");
                                  };
                              },
                              Calls{find("1.2.3")},
                              Studies{},
                              false,
                              {"Socket Error # 10061\r\nConnection refused."}},
                      RunCase{"HttpErrorStatus",
                              [](FakeViewer& v, Rules::HorosSettings&) {
                                  v.onNode = {"1.2.3"};
                                  v.answerOf["retrieve"] = []() -> std::string {
                                      throw Net::HttpStatusError("HTTP/1.1 500 Internal Server Error", 500,
                                                                 "");
                                  };
                              },
                              Calls{find("1.2.3"), retrieve("1.2.3")},
                              Studies{},
                              false,
                              {"HTTP/1.1 500 Internal Server Error."}},
                      RunCase{"ErrorSentAsInteger",
                              [](FakeViewer& v, Rules::HorosSettings&) {
                                  v.answerOf["findObject"] = [] { return errorAnswer("<int>-1</int>"); };
                              },
                              Calls{find("1.2.3")},
                              Studies{},
                              false,
                              {"Item is not a string type."}},
                      RunCase{"Fault",
                              [](FakeViewer& v, Rules::HorosSettings&) {
                                  v.answerOf["findObject"] = [] { return kFault; };
                              },
                              Calls{find("1.2.3")},
                              Studies{},
                              false,
                              {"Item is not a struct type."}},
                      RunCase{"NoErrorMember",
                              [](FakeViewer& v, Rules::HorosSettings&) {
                                  v.answerOf["findObject"] = [] {
                                      return answer("<member><name>e</name><value>0</value></member>");
                                  };
                              },
                              Calls{find("1.2.3")},
                              Studies{},
                              false,
                              {"Key [error] not found."}},
                      RunCase{"EmptyAnswer",
                              [](FakeViewer& v, Rules::HorosSettings&) {
                                  v.answerOf["findObject"] = [] { return std::string(); };
                              },
                              Calls{find("1.2.3")},
                              Studies{},
                              false,
                              {"Item is not a struct type."}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StudyOpenerTest, FindAndRetrieveSayWhatTheViewerExpects) {
    settings_.horosNode = "";
    request("1.2.840.5");
    runOpen();
    ASSERT_EQ(viewer_.calls.size(), 2u);
    EXPECT_EQ(viewer_.calls[0].members,
              (std::map<std::string, std::string>{
                  {"request", "(studyInstanceUID='1.2.840.5')"}, {"table", "Study"}, {"execute", "Open"}}));
    // An empty node is still asked for.
    EXPECT_EQ(viewer_.calls[1].members,
              (std::map<std::string, std::string>{
                  {"serverName", ""}, {"filterKey", "StudyInstanceUID"}, {"filterValue", "1.2.840.5"}}));
}

// Only a DICOM UID reaches the viewer; anything else is one error line and no box, since a web
// page decides how often it happens.
TEST_F(StudyOpenerTest, ARunForWhatIsNoStudyUidSendsNothing) {
    viewer_.has = {"1.1"};
    const std::pair<std::string, std::string> cases[] = {
        {"", ""}, {"*", "*"}, {"1.2\\3.4", "1.2\\\\3.4"}, {"1..2", "1..2"}, {"1.2\n", "1.2\\x0a"}};
    for (const auto& [uid, shown] : cases) {
        ::testing::internal::CaptureStderr();
        request(uid);
        QCoreApplication::processEvents();
        QTRY_VERIFY_WITH_TIMEOUT(!studyTimer_->isActive(), 5000);
        const std::string lines = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines, "Vestrak: Not a study UID: " + shown + "\n") << uid;
        EXPECT_FALSE(opener_.conversationRunning());
    }
    EXPECT_TRUE(viewer_.calls.empty());
    EXPECT_TRUE(errors_.empty());
    // The race: a request with a UID, then one without inside the delay.
    ::testing::internal::CaptureStderr();
    request("1.1");
    request("");
    runOpen();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Vestrak: Not a study UID: \n");
    EXPECT_TRUE(viewer_.calls.empty());
}

TEST_F(StudyOpenerTest, RequestsWithinTheDelayMakeOneRunForTheLatestUid) {
    viewer_.has = {"1.1", "2.2"};
    request("1.1");
    request("2.2");
    runOpen();
    QTest::qWait(50);
    EXPECT_EQ(viewer_.calls, (Calls{find("2.2")}));
}

// The main thread is woken once per run, however many requests come on the endpoint's threads
// while it is due.
TEST_F(StudyOpenerTest, ABurstOfRequestsWakesTheMainThreadOnce) {
    viewer_.has = {"1.1", "2.2"};
    struct CountCalls : QObject {
        int queued = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            queued += event->type() == QEvent::MetaCall;
            return false;
        }
    } counter;
    opener_.installEventFilter(&counter);
    std::thread endpoint([this] {
        for (int i = 0; i < 1000; ++i)
            request(i % 2 ? "1.1" : "2.2");
    });
    endpoint.join();
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.queued, 1) << "one wake-up for the burst";
    runOpen();
    QTest::qWait(50);
    EXPECT_EQ(viewer_.calls, (Calls{find("1.1")}));

    // Once the run has started, the next request asks for the next one.
    viewer_.calls.clear();
    request("2.2");
    runOpen();
    QTest::qWait(50);
    EXPECT_EQ(viewer_.calls, (Calls{find("2.2")}));
    opener_.removeEventFilter(&counter);
}

TEST_F(StudyOpenerTest, TheUidIsReadOnceForTheWholeSequence) {
    viewer_.onNode = {"1.1", "2.2"};
    viewer_.findsBeforeArrival = 0;
    // Another browser request arrives while the viewer is still searching.
    viewer_.meanwhile = [this](const ViewerCall& call) {
        if (call.method == "findObject" && viewer_.calls.size() == 1)
            opener_.setCurrentStudyUid("2.2");
    };
    open("1.1");
    EXPECT_EQ(opener_.pendingStudies(), Studies{"1.1"});
    tick(); // arrives at the first poll
    EXPECT_EQ(viewer_.calls, (Calls{find("1.1"), retrieve("1.1"), find("1.1"), display("1.1")}));
    EXPECT_TRUE(errors_.empty());
}

// A browser request that reloads the settings while a run talks to the viewer changes nothing in
// that run: the retrieve names the node the run began with.
TEST_F(StudyOpenerTest, TheSettingsAreTakenOnceForTheWholeRun) {
    viewer_.onNode = {"1.1"};
    viewer_.findsBeforeArrival = 100;
    viewer_.meanwhile = [this](const ViewerCall& call) {
        if (call.method == "findObject")
            settings_.horosNode = "OTHER";
    };
    open("1.1");
    ASSERT_EQ(viewer_.calls.size(), 2u);
    EXPECT_EQ(viewer_.calls[1].members.at("serverName"), "PACS");
    EXPECT_TRUE(errors_.empty());
}

TEST_F(StudyOpenerTest, TheSameStudyRequestedAgainWhilePendingIsAddedTwice) {
    viewer_.onNode = {"1.1"};
    viewer_.findsBeforeArrival = 100;
    request("1.1");
    runOpen();
    request("1.1");
    runOpen();
    EXPECT_EQ(opener_.pendingStudies(), (Studies{"1.1", "1.1"}));
}

// ---- the poller ----

class Poller : public StudyOpenerTest {
protected:
    // Makes the studies pending, in this order, each retrieved from the node; each arrives at
    // the find after the next findsBeforeArrival ones.
    void pend(const Studies& uids, int findsBeforeArrival) {
        viewer_.findsBeforeArrival = 1000;
        for (const std::string& uid : uids) {
            viewer_.onNode.insert(uid);
            open(uid);
        }
        ASSERT_EQ(opener_.pendingStudies(), uids);
        ASSERT_TRUE(pollTimer_->isActive());
        for (const std::string& uid : uids)
            viewer_.arrivesAfter(uid, findsBeforeArrival);
        viewer_.calls.clear();
    }
};

TEST_F(Poller, AsksAgainUntilTheStudyHasArrivedThenDisplaysIt) {
    pend({"1.1"}, 2);
    tick();
    tick();
    EXPECT_EQ(viewer_.calls, (Calls{find("1.1"), find("1.1")}));
    EXPECT_EQ(opener_.pendingStudies(), Studies{"1.1"});
    EXPECT_TRUE(pollTimer_->isActive());
    tick();
    EXPECT_EQ(viewer_.calls, (Calls{find("1.1"), find("1.1"), find("1.1"), display("1.1")}));
    EXPECT_TRUE(opener_.pendingStudies().empty());
    EXPECT_FALSE(pollTimer_->isActive());
    EXPECT_TRUE(errors_.empty());
}

TEST_F(Poller, PollsTheNewestOnlyAndLeavesTheOthersWaiting) {
    pend({"1.1", "2.2"}, 0);
    tick();
    EXPECT_EQ(viewer_.calls, (Calls{find("2.2"), display("2.2")}));
    EXPECT_EQ(opener_.pendingStudies(), Studies{"1.1"});
    EXPECT_FALSE(pollTimer_->isActive());
}

TEST_F(Poller, AFoundDuplicateRemovesOneEntry) {
    pend({"1.1", "1.1"}, 0);
    tick();
    EXPECT_EQ(opener_.pendingStudies(), Studies{"1.1"});
}

TEST_F(Poller, ATickWithAnEmptyListSwitchesPollingOff) {
    pend({"1.1"}, 5);
    opener_.clearPendingStudies();
    tick();
    EXPECT_TRUE(viewer_.calls.empty());
    EXPECT_FALSE(pollTimer_->isActive());
}

TEST_F(Poller, AFailedFindIsRepeatedAtTheNextTick) {
    pend({"1.1"}, 0);
    viewer_.answerOf["findObject"] = []() -> std::string {
        throw Net::SocketError(10061, "Connection refused.");
    };
    tick();
    EXPECT_EQ(errors_, std::vector<std::string>{"Socket Error # 10061\r\nConnection refused."});
    EXPECT_EQ(opener_.pendingStudies(), Studies{"1.1"});
    EXPECT_TRUE(pollTimer_->isActive());
    EXPECT_FALSE(opener_.pollBusy());
    viewer_.answerOf.clear();
    tick();
    EXPECT_EQ(viewer_.calls, (Calls{find("1.1"), find("1.1"), display("1.1")}));
}

TEST_F(Poller, AFailedDisplayLeavesTheStudyGoneAndPollingOff) {
    pend({"1.1"}, 0);
    viewer_.answerOf["DisplayStudy"] = [] { return kFault; };
    tick();
    EXPECT_EQ(errors_, std::vector<std::string>{"Item is not a struct type."});
    EXPECT_TRUE(opener_.pendingStudies().empty());
    EXPECT_FALSE(pollTimer_->isActive());
    EXPECT_FALSE(opener_.pollBusy());
    tick();
    EXPECT_EQ(viewer_.calls, (Calls{find("1.1"), display("1.1")}));
}

// While the viewer is busy with us, a poll tick does nothing and a run waits for its turn; the
// main thread goes on meanwhile.
TEST_F(Poller, ConversationsRunOneAtATime) {
    pend({"1.1"}, 5);
    viewer_.has.insert("2.2");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> answering{0};
    viewer_.meanwhile = [&](const ViewerCall&) {
        if (answering++ == 0)
            released.wait();
    };
    opener_.poll();
    QTRY_COMPARE_WITH_TIMEOUT(answering.load(), 1, 5000);
    EXPECT_TRUE(opener_.pollBusy());
    QTimer fired;
    bool ticked = false;
    QObject::connect(&fired, &QTimer::timeout, [&] { ticked = true; });
    fired.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(ticked, 5000); // the event loop runs while the viewer thinks

    opener_.poll(); // skipped
    request("2.2");
    QTest::qWait(100); // the study timer fires; the run waits
    EXPECT_EQ(viewer_.callsSoFar(), (Calls{find("1.1")}));
    release.set_value();
    QTRY_COMPARE_WITH_TIMEOUT(viewer_.callsSoFar().size(), std::size_t{2}, 5000);
    waitForTheViewer();
    EXPECT_EQ(viewer_.callsSoFar(), (Calls{find("1.1"), find("2.2")}));
    EXPECT_FALSE(opener_.pollBusy());
    EXPECT_EQ(opener_.pendingStudies(), Studies{"1.1"});
    EXPECT_TRUE(pollTimer_->isActive());
}

} // namespace
