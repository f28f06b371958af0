// The autostart entry on Linux: an XDG desktop entry "Vestrak.desktop" in the autostart folder
// under the first folder of $XDG_CONFIG_DIRS.
#include "system/Autostart.h"

#include "system/Executable.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QSaveFile>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace System {

namespace {
// A value of string type in a desktop entry: backslash, line breaks and tabs escaped.
std::string entryString(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
    return out;
}

// One argument of an Exec line, always in double quotes with the four characters that quoting
// reserves escaped; a per cent sign is doubled so it is not read as a field code.
std::string execArgument(const std::string& arg) {
    std::string out = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        out += c;
        if (c == '%')
            out += '%';
    }
    return out + "\"";
}

// The all-users autostart folder: the first absolute entry of $XDG_CONFIG_DIRS (relative ones
// are invalid there and skipped), else /etc/xdg, followed by "/autostart".
std::string autostartFolder() {
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    std::string list = dirs != nullptr ? dirs : "";
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(':', start), list.size());
        const std::string entry = list.substr(start, end - start);
        if (!entry.empty() && entry[0] == '/')
            return entry + "/autostart";
        start = end + 1;
    }
    return "/etc/xdg/autostart";
}
} // namespace

bool onlyRootCanReplace(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr)
        return false;
    std::string current(resolved);
    std::free(resolved);
    for (;;) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || st.st_uid != 0)
            return false;
        // In a sticky folder nobody but an entry's owner (root, checked above) may rename or
        // remove it, so a folder such as /tmp passes.
        const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
            return false;
        if (current == "/")
            return true;
        const std::size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

void writeAutostartEntry() {
    // Every failure is ignored: without write access there is simply no entry.
    try {
        const std::string exe = executablePath();
        // Every user's log-in starts what the entry names: only an executable that nobody but
        // root can swap for another program is named there.
        if (!onlyRootCanReplace(exe))
            return;
        const QString name = QCoreApplication::applicationName();
        std::string text = "[Desktop Entry]\nType=Application\nName=" + name.toStdString() + "\n";
        text += "Exec=" + entryString(execArgument(exe)) + "\n";
        text += "Path=" + entryString(executableFolder()) + "\n";
        const QString folder = QString::fromLocal8Bit(autostartFolder());
        if (!QDir().mkpath(folder))
            return;
        // Written beside the old entry and renamed over it, so a log-in never finds half a file.
        QSaveFile file(folder + QLatin1Char('/') + name + QStringLiteral(".desktop"));
        if (!file.open(QIODevice::WriteOnly))
            return;
        // Every user's session reads the entry, whatever our umask.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                            QFileDevice::ReadOther);
        const QByteArray bytes = QByteArray::fromStdString(text);
        if (file.write(bytes) != bytes.size()) {
            file.cancelWriting();
            return;
        }
        file.commit();
    } catch (...) {
    }
}

} // namespace System
