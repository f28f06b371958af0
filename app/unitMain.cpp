#include "unitMain.h"

#include "ErrorBox.h"
#include "HttpServer.h"
#include "RpcCaller.h"
#include "RpcStruct.h"
#include "Settings.h"
#include "Sic.h"
#include "Wtsapi.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <pwd.h>
#include <thread>
#include <unistd.h>

TForm1* Form1 = nullptr;

namespace {
std::mutex g_uidMutex;
std::string g_currentStudyUid;

constexpr std::uint16_t kHttpPort = 3000;
} // namespace

std::string CurrentStudyUid() {
    std::lock_guard lock(g_uidMutex);
    return g_currentStudyUid;
}

void SetCurrentStudyUid(const std::string& uid) {
    std::lock_guard lock(g_uidMutex);
    g_currentStudyUid = uid;
}

std::string CurrentUserName() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pwd{};
    passwd* result = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::geteuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0)
        throw SystemError::FromErrno(rc);
    if (result == nullptr)
        throw SystemError::FromErrno(ENOENT);
    return pwd.pw_name;
}

std::string JsStringEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid) {
    if (host.empty())
        return "var horos={error:\"ERR-0\"};";
    if (uid.empty())
        return "var horos={error:\"ERR-1\"};";
    return "var horos={host: \"" + JsStringEscape(host) + "\", port:\"" + std::to_string(port) + "\"};";
}

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
    Form1 = this;
    http = std::make_unique<HttpServer>([this](const HttpRequestInfo& r) { return httpCommandGet(r); });

    studyTimer = new QTimer(this);
    studyTimer->setInterval(10);
    connect(studyTimer, &QTimer::timeout, this, [this] { Guarded([this] { studyTimerTimer(); }); });

    Timer1 = new QTimer(this);
    Timer1->setInterval(5000);
    connect(Timer1, &QTimer::timeout, this, [this] { Guarded([this] { Timer1Timer(); }); });

    CreateTrayIcon();
    SingleInstance1 = new TSingleInstance(this);

    Guarded([this] { FormCreate(); });
}

TForm1::~TForm1() {
    FormDestroy();
    // The endpoint's threads arm studyTimer; they must be gone before the timers are.
    http.reset();
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::FormCreate() {
    PollBusy = false;
    PendingStudies.clear();
    setWindowTitle(QString::fromLocal8Bit(CurrentUserName()));
    http->SetPort(kHttpPort);
    bool active = false;
    try {
        http->SetActive(true);
        active = http->Active();
    } catch (...) {
        active = false;
    }
    if (!active) {
        // Another program holds the port: end at once, silently, with exit code 0.
        std::fflush(nullptr);
        ::_exit(0);
    }
    RegisterSessionNotification(this, NOTIFY_FOR_THIS_SESSION);
    qApp->installEventFilter(this);
    CreateStartupShortcut();
}

void TForm1::FormDestroy() {
    Timer1->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    PendingStudies.clear();
}

HttpResponseInfo TForm1::httpCommandGet(const HttpRequestInfo& request) {
    const HorosSettings settings = LoadSettings();
    const std::string uid = ParamValue(request.Params, "studyUID");
    SetCurrentStudyUid(uid);

    HttpResponseInfo response;
    response.ContentType = "text/javascript";
    response.Body = StudyAnswerBody(settings.HorosHost, settings.HorosPort, uid);
    response.CacheControl = "no-cache";
    response.Expires = LocalDateTime{2000, 1, 1, 0, 0, 0};
    if (!settings.HorosHost.empty() && !uid.empty())
        ArmStudyTimer();
    return response;
}

void TForm1::ArmStudyTimer() {
    // The only hand-over to the main thread: start the timer there unless it already runs,
    // so a second request within 10 ms does not restart it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!studyTimer->isActive())
                studyTimer->start();
        },
        Qt::QueuedConnection);
}

void TForm1::studyTimerTimer() {
    studyTimer->stop();
    OpenStudy();
}

std::string QuoteForPredicate(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '\'')
            out += '\\';
        out += c;
    }
    return out;
}

namespace {
// One conversation with the viewer: one caller, one method call and one struct serve every call
// of a run or a poll. The caller posts to "/" on the viewer's host and port as they are now.
class ViewerCalls final {
public:
    ViewerCalls() : call_(std::make_shared<RpcMethodCall>()), request_(std::make_shared<RpcStruct>()) {
        const HorosSettings settings = CurrentSettings();
        caller_.ServerPath = "/";
        caller_.ServerHost = settings.HorosHost;
        caller_.ServerPort = settings.HorosPort;
    }

    // Calls a method with one struct of string members; returns the text of the answer's "error"
    // member ("0" is success). A fault, a missing or non-text member raises, ending the run.
    std::string Call(const char* method, std::initializer_list<std::pair<const char*, std::string>> members) {
        call_->Clear();
        call_->MethodName(method);
        request_->Clear();
        for (const auto& [name, value] : members)
            request_->AddMemberString(name, value);
        call_->AddParamStruct(request_);
        return caller_.Invoke(call_)->GetStruct()->MemberByName("error").GetString();
    }

    // The viewer evaluates the request text as a predicate; the UID is quoted so that a web page
    // cannot change the query.
    std::string Find(const std::string& uid) {
        return Call("findObject", {{"request", "(studyInstanceUID='" + QuoteForPredicate(uid) + "')"},
                                   {"table", "Study"},
                                   {"execute", "Open"}});
    }

private:
    RpcCaller caller_;
    RpcMethodCallPtr call_;
    RpcStructPtr request_;
};
} // namespace

void TForm1::OpenStudy() {
    // Read once, so find, retrieve and the pending entry always name the same study.
    const std::string uid = CurrentStudyUid();
    ViewerCalls viewer;
    if (viewer.Find(uid) == "0")
        return;
    const std::string node = CurrentSettings().HorosNode;
    if (viewer.Call("retrieve", {{"serverName", node}, {"filterKey", "StudyInstanceUID"}, {"filterValue", uid}}) != "0")
        return;
    PendingStudies.push_back(uid);
    if (!Timer1->isActive())
        Timer1->start();
}

void TForm1::Timer1Timer() {
    if (PollBusy)
        return;
    if (PendingStudies.empty()) {
        Timer1->stop();
        PollBusy = false;
        return;
    }
    const std::string uid = PendingStudies.back();
    PollBusy = true;
    // PollBusy falls back once the caller is gone, also when a call raises.
    struct PollGuard {
        bool& busy;
        ~PollGuard() { busy = false; }
    } guard{PollBusy};

    ViewerCalls viewer;
    if (viewer.Find(uid) != "0")
        return;
    Timer1->stop();
    PendingStudies.pop_back();
    viewer.Call("DisplayStudy", {{"StudyInstanceUID", uid}});
}

void TForm1::SetHttpActive(bool active) { http->SetActive(active); }

void TForm1::HandleAppMessage(TMsg& Msg, bool& Handled) {
    Handled = false;
    if (Msg.message != WM_WTSSESSION_CHANGE)
        return;
    switch (Msg.wParam) {
    case WTS_CONSOLE_CONNECT:
        SetHttpActive(true);
        break;
    case WTS_CONSOLE_DISCONNECT:
        SetHttpActive(false);
        break;
    case WTS_SESSION_LOGOFF:
        SetHttpActive(false);
        close();
        break;
    default:
        break;
    }
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
    if (const TMsg* posted = AppMessageFromEvent(event)) {
        TMsg msg = *posted;
        bool handled = false;
        Guarded([&] { HandleAppMessage(msg, handled); });
        return handled;
    }
    return QWidget::eventFilter(watched, event);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Closing the main form ends the program.
    event->accept();
    QCoreApplication::quit();
}
