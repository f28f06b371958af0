// The INI rules on the file's text; the file on disk is the business of the system's own folder.
#include "text/IniFile.h"

#include "text/AsciiCase.h"

#include <climits>
#include <vector>

namespace Text {

namespace {

// CR and LF are absent because splitLines has already removed them.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// The lines of a text without their ends; CR LF, LF and a lone CR each end a line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        // CR LF counts as one line end, so "a\r\n\r\nb" gives the lines "a", "" and "b".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // A text ending in a line end gets no empty last line, and an empty text gives no lines at
    // all.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// The name of a section header line ("[name]", blanks allowed around both), or nothing.
std::optional<std::string_view> sectionName(std::string_view line) {
    line = trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    // The first "]" closes the name and anything after it is ignored, so "[a]b]" names "a" and
    // "[]" names the empty section.
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return trim(line.substr(1, close - 1));
}

struct KeyLine {
    std::string_view name;  // blanks removed
    std::string_view value; // everything after the first "=", untouched
};

std::optional<KeyLine> parseKeyLine(std::string_view line) {
    // The first "=" splits the line, so a value may itself contain "="; a line without one is
    // never a key.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return std::nullopt;
    return KeyLine{trim(line.substr(0, eq)), line.substr(eq + 1)};
}

std::string cleanValue(std::string_view raw) {
    std::string_view v = trim(raw);
    // Quotes are removed only when both ends carry the same quote character, so a lone quote or
    // "a' stays as it is.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
        v = v.substr(1, v.size() - 2);
    // The cut counts bytes and comes after the quotes are removed.
    return std::string(v.substr(0, iniMaxValueLength));
}

// Where a section starts (its header line) and ends (the next header, or the end of the text).
struct SectionSpan {
    std::size_t header;
    std::size_t end;
};

// The first header that matches wins; its span ends at the next header of any name, even one
// repeating this name.
std::optional<SectionSpan> findSection(const std::vector<std::string_view>& lines, std::string_view section) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto name = sectionName(lines[i]);
        if (!name || !equalsIgnoringAsciiCase(*name, section))
            continue;
        std::size_t end = i + 1;
        while (end < lines.size() && !sectionName(lines[end]))
            ++end;
        return SectionSpan{i, end};
    }
    return std::nullopt;
}

} // namespace

std::string iniReadString(std::string_view text, std::string_view section, std::string_view key,
                          std::string_view defaultValue) {
    const std::vector<std::string_view> lines = splitLines(text);
    const auto span = findSection(lines, section);
    if (!span)
        return std::string(defaultValue);
    // Only lines inside the span are searched, so a key in a later section of the same name is
    // never found.
    for (std::size_t i = span->header + 1; i < span->end; ++i) {
        const auto line = parseKeyLine(lines[i]);
        if (line && equalsIgnoringAsciiCase(line->name, key))
            return cleanValue(line->value);
    }
    return std::string(defaultValue);
}

std::string iniWriteString(std::string_view text, std::string_view section, std::string_view key,
                           std::string_view value) {
    std::vector<std::string_view> lines = splitLines(text);
    // Each call replaces or adds at most one line, so one string holds it; it must outlive the
    // loop that joins the lines.
    std::string replaced; // keeps the text of a replaced or added line alive for the views

    const auto span = findSection(lines, section);
    if (!span) {
        // Header and key go in one element, and the join adds CR LF after it: "[s]\r\nk=v\r\n".
        replaced = "[" + std::string(section) + "]\r\n" + std::string(key) + "=" + std::string(value);
        lines.push_back(replaced);
    } else {
        bool found = false;
        for (std::size_t i = span->header + 1; i < span->end && !found; ++i) {
            const auto line = parseKeyLine(lines[i]);
            if (line && equalsIgnoringAsciiCase(line->name, key)) {
                // The stored name is the trimmed one, so blanks around the old name are dropped
                // along with the old value.
                replaced = std::string(line->name) + "=" + std::string(value);
                lines[i] = replaced;
                found = true;
            }
        }
        if (!found) {
            // After the section's last non-blank line, so blank lines stay between sections.
            std::size_t at = span->end;
            // Steps back over trailing blank lines but never above the first line after the
            // header. With header, "a=1", "", and end = 3, the key goes in at position 2, right
            // after "a=1".
            while (at > span->header + 1 && trim(lines[at - 1]).empty())
                --at;
            replaced = std::string(key) + "=" + std::string(value);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), replaced);
        }
    }

    std::string out;
    // Only an estimate to save reallocations; the result is correct at any size.
    out.reserve(text.size() + replaced.size() + 2 * lines.size() + 2);
    // Every line gets CR LF, the last one too.
    for (std::string_view line : lines) {
        out.append(line);
        out.append("\r\n");
    }
    return out;
}

std::optional<std::int32_t> iniTextToInt32(std::string_view text) {
    std::size_t i = 0;
    // Only leading blanks are skipped; a trailing blank counts as a bad character below.
    while (i < text.size() && isBlank(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';

    bool hex = false;
    // A lone "0" is not a prefix, so "0" reads as decimal zero.
    if (i < text.size() && (text[i] == '$' || text[i] == 'x' || text[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // A text holding only blanks, a sign or a prefix has no digits and gives no value.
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

    // Hex is taken as a bit pattern: "$FFFFFFFF" gives -1, and "-$FFFFFFFF" wraps to 1.
    if (hex) {
        const std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
        return static_cast<std::int32_t>(negative ? 0u - bits : bits);
    }
    if (negative) {
        // Allows 2147483648, which the 64-bit negation turns into INT32_MIN.
        if (magnitude > 0x80000000ull)
            return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(magnitude));
    }
    if (magnitude > static_cast<std::uint64_t>(INT32_MAX))
        return std::nullopt;
    return static_cast<std::int32_t>(magnitude);
}

} // namespace Text
