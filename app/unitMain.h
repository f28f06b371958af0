#pragma once
// The hidden main form: owns the browser endpoint, the study timers, the tray icon and the
// single-instance component; start-up, shutdown, the request handler, the open-study sequence,
// the pending-study poller and the session hook live here.

#include <QWidget>
#include <memory>
#include <string>
#include <vector>

class HttpServer;
class QMenu;
class QSystemTrayIcon;
class QTimer;
class TSingleInstance;
struct HttpRequestInfo;
struct HttpResponseInfo;
struct TMsg;

class TForm1 final : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Components, made before FormCreate runs.
    std::unique_ptr<HttpServer> http;
    QTimer* studyTimer = nullptr;  // 10 ms, single run per arming
    QTimer* Timer1 = nullptr;      // 5000 ms, the pending-study poller
    QSystemTrayIcon* RxTrayIcon1 = nullptr;
    QMenu* PopupMenu1 = nullptr;
    TSingleInstance* SingleInstance1 = nullptr;

    // Main thread only.
    std::vector<std::string> PendingStudies;
    bool PollBusy = false;

    void FormCreate();
    void FormDestroy();

    // Runs on an HTTP connection thread for every request.
    HttpResponseInfo httpCommandGet(const HttpRequestInfo& request);

    void studyTimerTimer();
    void OpenStudy();
    void Timer1Timer();

    // Tray menu commands.
    void N1Click();
    void C1Click();
    void C2Click();

    // The application-wide message hook; sees every posted application message.
    void HandleAppMessage(TMsg& Msg, bool& Handled);

    // Switches the browser endpoint on or off; switching on may raise (port taken).
    void SetHttpActive(bool active);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateTrayIcon();  // made with the form, before FormCreate
    void ArmStudyTimer();   // from any thread
};

extern TForm1* Form1;

// The study UID of the most recent browser request; shared with the HTTP threads.
std::string CurrentStudyUid();
void SetCurrentStudyUid(const std::string& uid);

// The name of the user the process runs as; raises "System Error.  Code: ..." on failure.
std::string CurrentUserName();

// Writes the log-in autostart entry for the running executable; failures are ignored. The entry
// is written only when OnlyRootCanReplace(the executable).
void CreateStartupShortcut();

// True when no one but root can replace the file at path (symbolic links resolved): the file and
// every folder above it belong to root, and none of them is writable by group or others, apart
// from folders with the sticky bit (such as /tmp).
bool OnlyRootCanReplace(const std::string& path);

// The text as a JavaScript string body: backslash before '"' and '\', control characters as
// \u00XX; ordinary host names come out unchanged.
std::string JsStringEscape(const std::string& text);

// The text with a backslash before every backslash and apostrophe, for a quoted string of the
// viewer's query language; digits and dots come out unchanged.
std::string QuoteForPredicate(const std::string& text);

// The body of the answer to a browser request (ERR-0, ERR-1 or the host statement).
std::string StudyAnswerBody(const std::string& host, unsigned port, const std::string& uid);
