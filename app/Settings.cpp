#include "Settings.h"

#include "IniFile.h"
#include "Exceptions.h"
#include "Executable.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t MaxTextSetting = 100;
constexpr std::uint16_t DefaultPort = 8080;
constexpr const char* SettingsFileName = "Vestrak.ini";
constexpr const char* DefaultSettingsText = "[horos]\r\nhost=\r\nport=8080\r\nnode=\r\n";

// The shared copy of the settings: written by every load (HTTP threads, the dialog), read by
// the main thread. Readers take copies under the lock, so each value is seen whole.
std::mutex settingsLock;
HorosSettings sharedSettings;

} // namespace

std::uint16_t PortFromText(std::string_view text) {
    const auto value = IniTextToInt32(text);
    return value ? static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value) & 0xFFFFu) : DefaultPort;
}

HorosSettings ReadSettingsText(std::string_view iniText) {
    HorosSettings s;
    s.HorosHost = IniReadString(iniText, "horos", "host", "").substr(0, MaxTextSetting);
    s.HorosPort = PortFromText(IniReadString(iniText, "horos", "port", std::to_string(DefaultPort)));
    s.HorosNode = IniReadString(iniText, "horos", "node", "").substr(0, MaxTextSetting);
    s.BrowserOrigins = ReadBrowserOrigins(iniText);
    return s;
}

std::string ReadBrowserOrigins(std::string_view iniText) {
    std::string value = IniReadString(iniText, "browser", "origins", "");
    if (value.size() >= IniMaxValueLength) {
        const std::size_t lastSeparator = value.find_last_of(" \t,");
        value.resize(lastSeparator == std::string::npos ? 0 : lastSeparator);
    }
    return value;
}

std::string WriteSettingsText(std::string_view iniText, const std::string& host, const std::string& portText,
                              const std::string& node) {
    std::string text = IniWriteString(iniText, "horos", "host", host);
    text = IniWriteString(text, "horos", "port", portText);
    return IniWriteString(text, "horos", "node", node);
}

namespace {

enum class SeedRead { Missing, Read, Unreadable };

SeedRead ReadSeed(const std::string& path, std::string& text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? SeedRead::Missing : SeedRead::Unreadable;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return SeedRead::Unreadable;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return SeedRead::Read;
}

// Makes every missing folder of path (which ends in "/") with mode 0700, as the XDG rules ask
// for; folders that exist keep their modes. False when the last one is not there afterwards.
bool MakeFolders(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) == 0)
            ::chmod(folder.c_str(), 0700); // whatever the umask
    }
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The home folder of the account the process runs as; empty when the account has no entry.
std::string AccountHome() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pwd{};
    passwd* result = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(::geteuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE)
        buf.resize(buf.size() * 2);
    return rc == 0 && result != nullptr && pwd.pw_dir != nullptr ? pwd.pw_dir : "";
}

// An absolute folder path ending in exactly one "/"; empty for anything else.
std::string AsFolder(std::string path) {
    if (path.empty() || path[0] != '/')
        return {};
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path == "/" ? path : path + "/";
}

} // namespace

std::string UserConfigFolder(const char* xdgConfigHome, const std::string& home) {
    if (std::string config = AsFolder(xdgConfigHome != nullptr ? xdgConfigHome : ""); !config.empty())
        return config;
    const std::string homeFolder = AsFolder(home);
    return homeFolder.empty() ? homeFolder : homeFolder + ".config/";
}

void CreateSettingsFileIfMissing(const std::string& path, const std::string& seedFile) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT)
        return;
    std::string text;
    switch (ReadSeed(seedFile, text)) {
    case SeedRead::Missing:
        text = DefaultSettingsText;
        break;
    case SeedRead::Unreadable:
        throw Exception("Unable to read " + seedFile);
    case SeedRead::Read:
        break;
    }

    const std::string folder = path.substr(0, path.rfind('/') + 1);
    if (!MakeFolders(folder))
        return;
    // The text goes into a file of its own first and is then linked in under the final name,
    // which fails if that name exists: two loads at once (threads, or this user's instances in
    // two sessions) never replace each other's file, and nobody reads half a file.
    static std::atomic<unsigned> counter{0};
    const std::string temp =
        folder + ".Vestrak.ini." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    bool written = WriteWhole(fd, text) && ::fsync(fd) == 0;
    written = ::close(fd) == 0 && written;
    if (written && ::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        // A file system without hard links: a rename; only a file made in the instant between
        // the check and the rename could be replaced.
        if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT)
            ::rename(temp.c_str(), path.c_str());
    }
    ::unlink(temp.c_str());
}

std::string SettingsFilePath() {
    const std::string executableFolder = ExecutableFolder();
    const std::string besideExecutable = executableFolder + SettingsFileName;
    if (::faccessat(AT_FDCWD, executableFolder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return besideExecutable;

    const char* home = std::getenv("HOME");
    const std::string config = UserConfigFolder(std::getenv("XDG_CONFIG_HOME"),
                                                home != nullptr && home[0] == '/' ? home : AccountHome());
    if (config.empty())
        return besideExecutable;
    const std::string path = config + "Vestrak/" + SettingsFileName;
    CreateSettingsFileIfMissing(path, besideExecutable);
    return path;
}

HorosSettings LoadSettingsFrom(const std::string& path) {
    HorosSettings read;
    // The values take effect before the write, so they hold even when the file is read-only.
    UpdateIniFile(path, [&read](std::string_view text) {
        read = ReadSettingsText(text);
        {
            std::lock_guard<std::mutex> guard(settingsLock);
            sharedSettings = read;
        }
        return WriteSettingsText(text, read.HorosHost, std::to_string(read.HorosPort), read.HorosNode);
    });
    return read;
}

HorosSettings LoadSettings() {
    return LoadSettingsFrom(SettingsFilePath());
}

HorosSettings CurrentSettings() {
    std::lock_guard<std::mutex> guard(settingsLock);
    return sharedSettings;
}

void SaveSettingsTo(const std::string& path, const std::string& host, const std::string& portText,
                    const std::string& node) {
    UpdateIniFile(path, [&](std::string_view text) { return WriteSettingsText(text, host, portText, node); });
}

void SaveSettings(const std::string& host, const std::string& portText, const std::string& node) {
    SaveSettingsTo(SettingsFilePath(), host, portText, node);
}
