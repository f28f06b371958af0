#include "IniFile.h"

#include "AsciiCase.h"
#include "Exceptions.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The lines of a text without their ends; CR LF, LF and a lone CR each end a line.
std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The name of a section header line ("[name]", blanks allowed around both), or nothing.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

struct KeyLine {
    std::string_view Name;  // blanks removed
    std::string_view Value; // everything after the first "=", untouched
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{Trim(line.substr(0, eq)), line.substr(eq + 1)};
}

std::string CleanValue(std::string_view raw) {
    std::string_view v = Trim(raw);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    return std::string(v.substr(0, IniMaxValueLength));
}

// Where a section starts (its header line) and ends (the next header, or the end of the text).
struct SectionSpan {
    std::size_t Header;
    std::size_t End;
};

std::optional<SectionSpan> FindSection(const std::vector<std::string_view>& lines, std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = SectionName(lines[i]);
        if (!name || !EqualsIgnoringAsciiCase(*name, section))
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !SectionName(lines[end]))
            ++end;
        return SectionSpan{i, end};
    }
    return std::nullopt;
}

// ---- the file on disk ----

std::mutex& FileLock() {
    static std::mutex lock;
    return lock;
}

// Larger than any settings file this program writes by far; a bigger one is not read at all.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;

enum class ReadResult { Missing, Read, Unusable };

// Reads path when it is a regular file (a symbolic link to one counts) of at most kMaxFileBytes.
// Anything else is not read: a FIFO, a device or a folder in its place must neither hold the
// caller nor flood it, so the file is opened without blocking and looked at before reading.
// st receives the status of the file read.
ReadResult ReadWholeFile(const std::string& path, std::string& text, struct stat& st) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return errno == ENOENT ? ReadResult::Missing : ReadResult::Unusable;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return ReadResult::Unusable;
    }
    // One byte more than the file's size, so that one read normally tells the whole file came.
    std::string data(static_cast<std::size_t>(st.st_size) + 1, '\0');
    std::size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::Unusable;
        }
        have += static_cast<std::size_t>(n);
        if (n == 0 || have == static_cast<std::size_t>(st.st_size))
            break;
        if (have == data.size()) { // it grew since fstat
            if (have > kMaxFileBytes) {
                ::close(fd);
                return ReadResult::Unusable;
            }
            data.resize(std::min(2 * data.size(), kMaxFileBytes + 1));
        }
    }
    ::close(fd);
    data.resize(have);
    text = std::move(data);
    return ReadResult::Read;
}

// The file a write must replace: a symbolic link is followed so that the link stays in place.
std::string WriteTarget(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved)
        return path;
    std::string target(resolved);
    std::free(resolved);
    return target;
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes text to a new file beside target and renames it over target. False on any failure,
// with the new file removed and target untouched. existing is target's status when it exists.
bool ReplaceFile(const std::string& target, std::string_view text, const struct stat* existing) {
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp =
            folder + "." + base + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existing ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    bool ok = WriteAll(fd, text);
    if (ok && existing) {
        // Owner first: a change of owner may clear set-id bits that the mode then restores.
        if (existing->st_uid != ::geteuid() || existing->st_gid != ::getegid())
            (void)!::fchown(fd, existing->st_uid, existing->st_gid);
        ok = ::fchmod(fd, existing->st_mode & 07777) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), target.c_str()) == 0;
    // The folder is not synced: after a power cut the rename may be lost, but then the old file
    // is still there whole, which is all that matters here.
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

} // namespace

std::string IniReadString(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
    const std::vector<std::string_view> lines = SplitLines(text);
    const auto span = FindSection(lines, section);
    if (!span)
        return std::string(defaultValue);
    for (std::size_t i = span->Header + 1; i < span->End; ++i) {
        const auto line = ParseKeyLine(lines[i]);
        if (line && EqualsIgnoringAsciiCase(line->Name, key))
            return CleanValue(line->Value);
    }
    return std::string(defaultValue);
}

std::string IniWriteString(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
    std::vector<std::string_view> lines = SplitLines(text);
    std::string replaced; // keeps the text of a replaced or added line alive for the views

    const auto span = FindSection(lines, section);
    if (!span) {
        replaced = "[" + std::string(section) + "]\r\n" + std::string(key) + "=" + std::string(value);
        lines.push_back(replaced);
    } else {
        bool found = false;
        for (std::size_t i = span->Header + 1; i < span->End && !found; ++i) {
            const auto line = ParseKeyLine(lines[i]);
            if (line && EqualsIgnoringAsciiCase(line->Name, key)) {
                replaced = std::string(line->Name) + "=" + std::string(value);
                lines[i] = replaced;
                found = true;
            }
        }
        if (!found) {
            // After the section's last non-blank line, so blank lines stay between sections.
            std::size_t at = span->End;
            while (at > span->Header + 1 && Trim(lines[at - 1]).empty())
                --at;
            replaced = std::string(key) + "=" + std::string(value);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replaced);
        }
    }

    std::string out;
    out.reserve(text.size() + replaced.size() + 2 * lines.size() + 2);
    for (std::string_view line : lines) {
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

std::optional<std::int32_t> IniTextToInt32(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    bool hex = false;
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    if (i == text.size())
        return std::nullopt;

    // Magnitudes above 2^32 are refused as soon as they appear, so this never overflows.
    std::uint64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        magnitude = magnitude * (hex ? 16 : 10) + digit;
        if (magnitude > 0xFFFFFFFFull)
            return std::nullopt;
    }

    if (hex) {
        const std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
        return static_cast<std::int32_t>(negative ? 0u - bits : bits);
    }
    if (negative) {
        if (magnitude > 0x80000000ull)
            return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(INT32_MAX))
        return std::nullopt;
    return static_cast<std::int32_t>(magnitude);
}

namespace {
// Root passes every access check, so a file with no write bit at all is read-only for all.
bool Writable(const std::string& path, const struct stat& st) {
    return (st.st_mode & 0222) != 0 && ::access(path.c_str(), W_OK) == 0;
}

bool WritableIfExists(const std::string& target, struct stat& st, bool& exists) {
    exists = ::stat(target.c_str(), &st) == 0;
    return !exists || Writable(target, st);
}
} // namespace

void UpdateIniFile(const std::string& path, const std::function<std::string(std::string_view text)>& change) {
    // Most updates find the file in normal form already. That is settled without the lock, so
    // concurrent requests do not queue behind one another; renames keep every read whole.
    {
        std::string text;
        struct stat read {};
        if (ReadWholeFile(path, text, read) == ReadResult::Read && change(text) == text &&
            Writable(path, read))
            return;
    }

    std::lock_guard<std::mutex> guard(FileLock());

    const std::string target = WriteTarget(path);
    struct stat st {};
    bool exists = false;
    std::string text;
    const ReadResult read = ReadWholeFile(path, text, st);
    if (read == ReadResult::Unusable)
        text.clear();
    const std::string updated = change(text);
    const std::string failure = "Unable to write to " + path;
    if (read == ReadResult::Unusable)
        throw Exception(failure);

    if (!WritableIfExists(target, st, exists))
        throw Exception(failure);
    if (read == ReadResult::Read && updated == text)
        return;
    if (!ReplaceFile(target, updated, exists ? &st : nullptr))
        throw Exception(failure);
}
