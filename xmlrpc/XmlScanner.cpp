#include "xmlrpc/XmlScanner.h"

#include "text/AsciiCase.h"

#include <cstring>

namespace {

constexpr unsigned char UnmappableByte = 191; // the inverted question mark

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsXmlSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsXmlSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Windows-1252 byte of a Unicode code point, or 191 when the code page has none.
unsigned char ToWindows1252(unsigned long cp) {
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<unsigned char>(cp);
    // The five bytes the code page leaves undefined round-trip as their C1 code points.
    if (cp == 0x81 || cp == 0x8D || cp == 0x8F || cp == 0x90 || cp == 0x9D)
        return static_cast<unsigned char>(cp);
    switch (cp) {
    case 0x20AC:
        return 0x80;
    case 0x201A:
        return 0x82;
    case 0x0192:
        return 0x83;
    case 0x201E:
        return 0x84;
    case 0x2026:
        return 0x85;
    case 0x2020:
        return 0x86;
    case 0x2021:
        return 0x87;
    case 0x02C6:
        return 0x88;
    case 0x2030:
        return 0x89;
    case 0x0160:
        return 0x8A;
    case 0x2039:
        return 0x8B;
    case 0x0152:
        return 0x8C;
    case 0x017D:
        return 0x8E;
    case 0x2018:
        return 0x91;
    case 0x2019:
        return 0x92;
    case 0x201C:
        return 0x93;
    case 0x201D:
        return 0x94;
    case 0x2022:
        return 0x95;
    case 0x2013:
        return 0x96;
    case 0x2014:
        return 0x97;
    case 0x02DC:
        return 0x98;
    case 0x2122:
        return 0x99;
    case 0x0161:
        return 0x9A;
    case 0x203A:
        return 0x9B;
    case 0x0153:
        return 0x9C;
    case 0x017E:
        return 0x9E;
    case 0x0178:
        return 0x9F;
    default:
        return UnmappableByte;
    }
}

// Value of a numeric character reference body ("#233", "#xE9"); 0 when it is not one.
unsigned long CharReference(std::string_view body) {
    if (body.size() < 2 || body[0] != '#')
        return 0;
    bool hex = body[1] == 'x' || body[1] == 'X';
    std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty())
        return 0;
    unsigned long value = 0;
    for (char c : digits) {
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (hex && c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (hex && c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return 0;
        value = value * (hex ? 16 : 10) + d;
        if (value > 0x10FFFF)
            return 0; // also keeps long digit runs from overflowing
    }
    if (value >= 0xD800 && value <= 0xDFFF)
        return 0;
    return value;
}

} // namespace

void XmlScanner::Load(std::string_view text) {
    std::size_t zero = text.find('\0');
    doc_.assign(text.substr(0, zero));
    StartScan();
}

void XmlScanner::Load(const char* text) {
    Load(std::string_view(text ? text : ""));
}

void XmlScanner::StartScan() {
    pos_ = 0;
    utf8_ = false;
    part_ = XmlPart::None;
    name_.clear();
    content_.clear();
}

bool XmlScanner::Scan() {
    for (;;) {
        name_.clear();
        content_.clear();
        if (pos_ >= doc_.size()) {
            part_ = XmlPart::None;
            return false;
        }
        if (doc_[pos_] == '<') {
            ScanMarkup();
            return true;
        }
        ScanCharData();
        if (!normalize_)
            return true;
        std::string_view trimmed = Trim(content_);
        if (trimmed.empty())
            continue;
        content_ = std::string(trimmed);
        return true;
    }
}

void XmlScanner::ScanCharData() {
    part_ = XmlPart::CharData;
    const char* p = doc_.data() + pos_;
    const char* docEnd = doc_.data() + doc_.size();
    const char* end = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(docEnd - p)));
    if (!end)
        end = docEnd;
    pos_ = static_cast<std::size_t>(end - doc_.data());

    while (p < end) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        if (!amp) {
            AppendText(p, end);
            return;
        }
        AppendText(p, amp);
        const char* q = amp + 1;
        while (q < end && *q != ';' && *q != '&' && !IsXmlSpace(*q))
            ++q;
        if (q >= end || *q != ';' || q == amp + 1) {
            // Not a reference: the ampersand stands for itself.
            content_.push_back('&');
            p = amp + 1;
            continue;
        }
        std::string_view name(amp + 1, static_cast<std::size_t>(q - amp - 1));
        if (name == "lt")
            content_.push_back('<');
        else if (name == "gt")
            content_.push_back('>');
        else if (name == "amp")
            content_.push_back('&');
        else if (name == "apos")
            content_.push_back('\'');
        else if (name == "quot")
            content_.push_back('"');
        else if (name[0] == '#') {
            unsigned long cp = CharReference(name);
            if (cp != 0)
                AppendCodePoint(cp);
            else
                AppendText(amp, q + 1); // a malformed reference is kept as written
        } else {
            AppendText(name.data(), name.data() + name.size()); // undeclared: its bare name
        }
        p = q + 1;
    }
}

void XmlScanner::AppendCodePoint(unsigned long cp) {
    content_.push_back(static_cast<char>(ToWindows1252(cp)));
}

void XmlScanner::AppendText(const char* begin, const char* end) {
    if (!utf8_) {
        content_.append(begin, end);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e) {
        const unsigned char* run = p;
        while (p < e && *p < 0x80)
            ++p;
        if (p > run)
            content_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        if (p >= e)
            break;

        unsigned char lead = *p;
        int more;
        unsigned long cp;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the first continuation byte
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
            cp = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            cp = lead & 0x0Fu;
            if (lead == 0xE0)
                lo = 0xA0; // no overlong forms
            else if (lead == 0xED)
                hi = 0x9F; // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            cp = lead & 0x07u;
            if (lead == 0xF0)
                lo = 0x90;
            else if (lead == 0xF4)
                hi = 0x8F; // nothing above U+10FFFF
        } else {
            content_.push_back(static_cast<char>(UnmappableByte));
            ++p;
            continue;
        }
        ++p;
        int got = 0;
        while (got < more && p < e) {
            unsigned char c = *p;
            if (got == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                break;
            cp = (cp << 6) | (c & 0x3Fu);
            ++p;
            ++got;
        }
        // A cut or broken sequence becomes one unmappable character; the byte that broke it is
        // read afresh.
        content_.push_back(static_cast<char>(got == more ? ToWindows1252(cp) : UnmappableByte));
    }
}

void XmlScanner::ScanMarkup() {
    char next = pos_ + 1 < doc_.size() ? doc_[pos_ + 1] : '\0';
    if (next == '/')
        ScanTag(true);
    else if (next == '?')
        ScanInstruction();
    else if (next == '!')
        ScanBang();
    else
        ScanTag(false);
}

void XmlScanner::ScanTag(bool endTag) {
    const std::size_t n = doc_.size();
    std::size_t p = pos_ + (endTag ? 2 : 1);
    while (p < n && IsXmlSpace(doc_[p]))
        ++p;
    std::size_t nameStart = p;
    while (p < n && !IsXmlSpace(doc_[p]) && doc_[p] != '/' && doc_[p] != '>' && doc_[p] != '<')
        ++p;
    name_.assign(doc_, nameStart, p - nameStart);

    // The tag ends at ">" outside quoted attribute values; a "<" that starts the next part ends
    // a tag whose ">" is missing, and so does the end of the document.
    std::size_t attrStart = p;
    char quote = 0;
    while (p < n) {
        char c = doc_[p];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>' || c == '<') {
            break;
        }
        ++p;
    }
    std::string_view attrs(doc_.data() + attrStart, p - attrStart);
    attrs = Trim(attrs);
    bool empty = !endTag && !attrs.empty() && attrs.back() == '/';
    if (empty)
        attrs = Trim(attrs.substr(0, attrs.size() - 1));
    content_.assign(attrs);
    part_ = endTag ? XmlPart::EndTag : (empty ? XmlPart::EmptyTag : XmlPart::StartTag);
    pos_ = (p < n && doc_[p] == '>') ? p + 1 : p;
}

void XmlScanner::ScanInstruction() {
    const std::size_t n = doc_.size();
    std::size_t p = pos_ + 2;
    std::size_t nameStart = p;
    while (p < n && !IsXmlSpace(doc_[p]) && doc_[p] != '?' && doc_[p] != '>')
        ++p;
    name_.assign(doc_, nameStart, p - nameStart);
    std::size_t close = doc_.find("?>", p);
    std::size_t bodyEnd = close == std::string::npos ? n : close;
    content_.assign(Trim(std::string_view(doc_.data() + p, bodyEnd - p)));
    pos_ = close == std::string::npos ? n : close + 2;
    if (EqualsIgnoringAsciiCase(name_, "xml")) {
        part_ = XmlPart::Declaration;
        ReadDeclaration();
    } else {
        part_ = XmlPart::Instruction;
    }
}

// Chooses the character data mode from the declaration's encoding: UTF-8 or none converts,
// anything else passes bytes through.
void XmlScanner::ReadDeclaration() {
    std::string_view body = content_;
    std::size_t at = body.find("encoding");
    if (at == std::string_view::npos) {
        utf8_ = true;
        return;
    }
    std::size_t p = at + 8;
    while (p < body.size() && IsXmlSpace(body[p]))
        ++p;
    if (p < body.size() && body[p] == '=')
        ++p;
    while (p < body.size() && IsXmlSpace(body[p]))
        ++p;
    std::string_view value;
    if (p < body.size() && (body[p] == '"' || body[p] == '\'')) {
        std::size_t close = body.find(body[p], p + 1);
        if (close == std::string_view::npos)
            close = body.size();
        value = body.substr(p + 1, close - p - 1);
    }
    utf8_ = EqualsIgnoringAsciiCase(Trim(value), "UTF-8");
}

void XmlScanner::ScanBang() {
    const std::size_t n = doc_.size();
    std::string_view rest(doc_.data() + pos_, n - pos_);
    if (rest.starts_with("<!--")) {
        std::size_t close = doc_.find("-->", pos_ + 4);
        std::size_t bodyEnd = close == std::string::npos ? n : close;
        content_.assign(doc_, pos_ + 4, bodyEnd - (pos_ + 4));
        part_ = XmlPart::Comment;
        pos_ = close == std::string::npos ? n : close + 3;
        return;
    }
    if (rest.starts_with("<![CDATA[")) {
        std::size_t start = pos_ + 9;
        std::size_t close = doc_.find("]]>", start);
        std::size_t bodyEnd = close == std::string::npos ? n : close;
        AppendText(doc_.data() + start, doc_.data() + bodyEnd);
        part_ = XmlPart::CData;
        pos_ = close == std::string::npos ? n : close + 3;
        return;
    }
    // <!DOCTYPE ...> (with an internal subset in brackets) or another declaration: skipped as a
    // whole. Entity declarations in it are not honoured.
    std::size_t p = pos_ + 2;
    std::size_t nameStart = p;
    while (p < n && !IsXmlSpace(doc_[p]) && doc_[p] != '>' && doc_[p] != '[')
        ++p;
    name_.assign(doc_, nameStart, p - nameStart);
    std::size_t bodyStart = p;
    char quote = 0;
    int depth = 0;
    while (p < n) {
        char c = doc_[p];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '[') {
            ++depth;
        } else if (c == ']') {
            if (depth > 0)
                --depth;
        } else if (c == '>' && depth == 0) {
            break;
        }
        ++p;
    }
    content_.assign(Trim(std::string_view(doc_.data() + bodyStart, p - bodyStart)));
    part_ = XmlPart::DocType;
    pos_ = p < n ? p + 1 : n;
}
