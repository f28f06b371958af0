/*
 * Pulls an in-memory XML document apart one part per call. scan looks at the byte at pos_ and
 * hands off either to scanCharData for text or to scanMarkup, which picks scanTag, scanInstruction
 * or scanBang by the byte after the '<'. Each of these fills name_, content_ and part_ and moves
 * pos_ past what it consumed, so successive scan calls walk the document front to back. Character
 * data and CDATA text go through appendText, whose decoding depends on utf8_. Only readDeclaration
 * sets utf8_, and startScan clears it; load copies the text and rewinds through startScan.
 */
#include "xmlrpc/XmlScanner.h"

#include "text/AsciiCase.h"

#include <cstring>

namespace XmlRpc {

namespace {

constexpr unsigned char unmappableByte = 191; // the inverted question mark

// Only the four XML whitespace characters count; other control bytes and non-ASCII spaces are
// content.
bool isXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Narrows the view without copying, so the result points into s's storage; an all-space input
// yields an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isXmlSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isXmlSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Windows-1252 byte of a Unicode code point, or 191 when the code page has none.
unsigned char toWindows1252(unsigned long cp) {
    // Code points below 0x80 and from 0xA0 to 0xFF share their values with the code page, e.g.
    // U+00E9 gives byte 0xE9.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF))
        return static_cast<unsigned char>(cp);
    // The five bytes the code page leaves undefined round-trip as their C1 code points.
    if (cp == 0x81 || cp == 0x8D || cp == 0x8F || cp == 0x90 || cp == 0x9D)
        return static_cast<unsigned char>(cp);
    // Only the remaining C1-range bytes need a lookup; any other code point falls to the default.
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
        return unmappableByte;
    }
}

// Value of a numeric character reference body ("#233", "#xE9"); 0 when it is not one.
unsigned long charReference(std::string_view body) {
    if (body.size() < 2 || body[0] != '#')
        return 0;
    // 'x' or 'X' switches to base 16, e.g. '#xE9' reads 'E9' as 14*16+9 = 233.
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
    // Surrogate values count as malformed; a value of zero, as in '#0', is indistinguishable from
    // failure and is treated the same.
    if (value >= 0xD800 && value <= 0xDFFF)
        return 0;
    return value;
}

// Where markup ends: the first ">" from p on outside quoted values, and for a tag also a "<" (the
// start of the next part when the ">" is missing). In a declaration a ">" counts only outside its
// bracketed internal subset, and a "<" is part of that subset. The document's end when neither comes.
std::size_t markupEnd(std::string_view doc, std::size_t p, bool declaration) {
    // quote holds the opening quote while inside a quoted value, hiding any '>', '<' or bracket
    // there; depth counts open brackets in a declaration.
    char quote = 0;
    int depth = 0;
    for (; p < doc.size(); ++p) {
        const char c = doc[p];
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (declaration && c == '[') {
            ++depth;
        } else if (declaration && c == ']') {
            // A stray ']' never drives depth negative, so a later '>' still ends the markup.
            if (depth > 0)
                --depth;
        } else if (c == '>' ? depth == 0 : (c == '<' && !declaration)) {
            break;
        }
    }
    // Returns the index of the stopping character, not past it, so callers decide whether to
    // consume it.
    return p;
}

} // namespace

void XmlScanner::load(std::string_view text) {
    // npos makes substr take the whole text, so text without a zero byte is copied in full.
    std::size_t zero = text.find('\0');
    doc_.assign(text.substr(0, zero));
    startScan();
}

void XmlScanner::load(const char* text) {
    // A null pointer loads an empty document.
    load(std::string_view(text ? text : ""));
}

// Leaves doc_ and normalize_ untouched, so the same document can be rescanned with the same
// setting.
void XmlScanner::startScan() {
    pos_ = 0;
    utf8_ = false;
    part_ = XmlPart::None;
    name_.clear();
    content_.clear();
}

bool XmlScanner::scan() {
    for (;;) {
        // Cleared on every pass, so character data never shows the previous tag's name.
        name_.clear();
        content_.clear();
        if (pos_ >= doc_.size()) {
            part_ = XmlPart::None;
            return false;
        }
        // Markup is always delivered; only character data may be skipped by normalisation.
        if (doc_[pos_] == '<') {
            scanMarkup();
            return true;
        }
        scanCharData();
        if (!normalize_)
            return true;
        // Trimming follows reference resolution, so a '&#32;' at either end is trimmed too, and
        // whitespace between tags loops on to the next part.
        std::string_view trimmed = trim(content_);
        if (trimmed.empty())
            continue;
        // The temporary string is built before assignment because the view points into content_
        // itself.
        content_ = std::string(trimmed);
        return true;
    }
}

void XmlScanner::scanCharData() {
    part_ = XmlPart::CharData;
    const char* p = doc_.data() + pos_;
    const char* docEnd = doc_.data() + doc_.size();
    // pos_ moves to the next '<' (or the end) before decoding, so the next scan starts on the
    // markup.
    const char* end = static_cast<const char*>(std::memchr(p, '<', static_cast<std::size_t>(docEnd - p)));
    if (!end)
        end = docEnd;
    pos_ = static_cast<std::size_t>(end - doc_.data());

    while (p < end) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', static_cast<std::size_t>(end - p)));
        if (!amp) {
            appendText(p, end);
            return;
        }
        appendText(p, amp);
        const char* q = amp + 1;
        // A reference name ends at ';'; another '&', whitespace or the run's end makes the
        // ampersand literal, as in 'a & b'.
        while (q < end && *q != ';' && *q != '&' && !isXmlSpace(*q))
            ++q;
        // An empty name such as '&;' also stands for itself, which keeps name[0] below in range.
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
            // Resolved references go straight through the Windows-1252 mapping in both modes, so
            // '&#233;' always gives byte 0xE9.
            unsigned long cp = charReference(name);
            if (cp != 0)
                appendCodePoint(cp);
            else
                appendText(amp, q + 1); // a malformed reference is kept as written
        } else {
            appendText(name.data(), name.data() + name.size()); // undeclared: its bare name
        }
        p = q + 1;
    }
}

void XmlScanner::appendCodePoint(unsigned long cp) {
    content_.push_back(static_cast<char>(toWindows1252(cp)));
}

void XmlScanner::appendText(const char* begin, const char* end) {
    // Without conversion bytes are copied unchanged, including any UTF-8 multibyte sequences.
    if (!utf8_) {
        content_.append(begin, end);
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e) {
        const unsigned char* run = p;
        // ASCII runs are appended in one call; only bytes from 0x80 up are decoded sequence by
        // sequence.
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
        // 0xC0 and 0xC1 could only start overlong forms and 0x80–0xBF are continuation bytes, so
        // all of these fall to the else branch.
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
            // An invalid lead becomes one byte 191 and decoding resumes at the next byte.
            content_.push_back(static_cast<char>(unmappableByte));
            ++p;
            continue;
        }
        ++p;
        int got = 0;
        while (got < more && p < e) {
            unsigned char c = *p;
            if (got == 0 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF))
                break;
            // Each continuation adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, which maps
            // to byte 0xE9.
            cp = (cp << 6) | (c & 0x3Fu);
            ++p;
            ++got;
        }
        // A cut or broken sequence becomes one unmappable character; the byte that broke it is
        // read afresh.
        content_.push_back(static_cast<char>(got == more ? toWindows1252(cp) : unmappableByte));
    }
}

void XmlScanner::scanMarkup() {
    // A '<' at the very end sees '\0' and scans as a start tag with an empty name.
    char next = pos_ + 1 < doc_.size() ? doc_[pos_ + 1] : '\0';
    if (next == '/')
        scanTag(true);
    else if (next == '?')
        scanInstruction();
    else if (next == '!')
        scanBang();
    else
        scanTag(false);
}

void XmlScanner::scanTag(bool endTag) {
    const std::size_t n = doc_.size();
    std::size_t p = pos_ + (endTag ? 2 : 1);
    while (p < n && isXmlSpace(doc_[p]))
        ++p;
    std::size_t nameStart = p;
    // The name stops at whitespace, '/', '>' or '<', so '<br/>' gives 'br'.
    while (p < n && !isXmlSpace(doc_[p]) && doc_[p] != '/' && doc_[p] != '>' && doc_[p] != '<')
        ++p;
    name_.assign(doc_, nameStart, p - nameStart);

    // The tag ends at ">" outside quoted attribute values; a "<" that starts the next part ends
    // a tag whose ">" is missing, and so does the end of the document.
    std::size_t attrStart = p;
    p = markupEnd(doc_, p, false);
    std::string_view attrs(doc_.data() + attrStart, p - attrStart);
    attrs = trim(attrs);
    // For '<br/>' attrs is '/', giving EmptyTag with empty content; an end tag is never an empty
    // tag.
    bool empty = !endTag && !attrs.empty() && attrs.back() == '/';
    if (empty)
        attrs = trim(attrs.substr(0, attrs.size() - 1));
    content_.assign(attrs);
    part_ = endTag ? XmlPart::EndTag : (empty ? XmlPart::EmptyTag : XmlPart::StartTag);
    // Only a '>' is consumed; a '<' that ended a broken tag is left for the next scan.
    pos_ = (p < n && doc_[p] == '>') ? p + 1 : p;
}

void XmlScanner::scanInstruction() {
    const std::size_t n = doc_.size();
    std::size_t p = pos_ + 2;
    std::size_t nameStart = p;
    while (p < n && !isXmlSpace(doc_[p]) && doc_[p] != '?' && doc_[p] != '>')
        ++p;
    name_.assign(doc_, nameStart, p - nameStart);
    // Unlike a tag, an instruction ends only at '?>' with no quote handling, and a missing '?>'
    // consumes the rest of the document.
    std::size_t close = doc_.find("?>", p);
    std::size_t bodyEnd = close == std::string::npos ? n : close;
    content_.assign(trim(std::string_view(doc_.data() + p, bodyEnd - p)));
    pos_ = close == std::string::npos ? n : close + 2;
    // The target 'xml' in any ASCII case is the declaration; the content just assigned is what
    // readDeclaration parses.
    if (Text::equalsIgnoringAsciiCase(name_, "xml")) {
        part_ = XmlPart::Declaration;
        readDeclaration();
    } else {
        part_ = XmlPart::Instruction;
    }
}

// Chooses the character data mode from the declaration's encoding: UTF-8 or none converts,
// anything else passes bytes through.
void XmlScanner::readDeclaration() {
    // The first 'encoding' substring anywhere in the body decides.
    std::string_view body = content_;
    std::size_t at = body.find("encoding");
    if (at == std::string_view::npos) {
        utf8_ = true;
        return;
    }
    std::size_t p = at + 8;
    while (p < body.size() && isXmlSpace(body[p]))
        ++p;
    if (p < body.size() && body[p] == '=')
        ++p;
    while (p < body.size() && isXmlSpace(body[p]))
        ++p;
    std::string_view value;
    // Only a quoted value is read; an unquoted one leaves value empty, which turns conversion off.
    if (p < body.size() && (body[p] == '"' || body[p] == '\'')) {
        std::size_t close = body.find(body[p], p + 1);
        if (close == std::string_view::npos)
            close = body.size();
        value = body.substr(p + 1, close - p - 1);
    }
    // Case and surrounding spaces are ignored, so "utf-8" converts while "UTF8" does not.
    utf8_ = Text::equalsIgnoringAsciiCase(trim(value), "UTF-8");
}

void XmlScanner::scanBang() {
    const std::size_t n = doc_.size();
    std::string_view rest(doc_.data() + pos_, n - pos_);
    // Comment text is kept raw: no reference resolution and no conversion.
    if (rest.starts_with("<!--")) {
        std::size_t close = doc_.find("-->", pos_ + 4);
        std::size_t bodyEnd = close == std::string::npos ? n : close;
        content_.assign(doc_, pos_ + 4, bodyEnd - (pos_ + 4));
        part_ = XmlPart::Comment;
        pos_ = close == std::string::npos ? n : close + 3;
        return;
    }
    // CDATA skips reference resolution but still goes through appendText, so it is converted in
    // UTF-8 mode and is never trimmed.
    if (rest.starts_with("<![CDATA[")) {
        std::size_t start = pos_ + 9;
        std::size_t close = doc_.find("]]>", start);
        std::size_t bodyEnd = close == std::string::npos ? n : close;
        appendText(doc_.data() + start, doc_.data() + bodyEnd);
        part_ = XmlPart::CData;
        pos_ = close == std::string::npos ? n : close + 3;
        return;
    }
    // <!DOCTYPE ...> (with an internal subset in brackets) or another declaration: skipped as a
    // whole. Entity declarations in it are not honoured.
    std::size_t p = pos_ + 2;
    std::size_t nameStart = p;
    // The name also stops at '[', so a subset written straight after it stays out of the name.
    while (p < n && !isXmlSpace(doc_[p]) && doc_[p] != '>' && doc_[p] != '[')
        ++p;
    name_.assign(doc_, nameStart, p - nameStart);
    std::size_t bodyStart = p;
    // Declaration mode lets a '>' or '<' inside the bracketed subset pass, so '<!DOCTYPE r
    // [<!ENTITY e "x">]>' is one part.
    p = markupEnd(doc_, p, true);
    content_.assign(trim(std::string_view(doc_.data() + bodyStart, p - bodyStart)));
    part_ = XmlPart::DocType;
    // Steps past the closing '>'; without one the rest of the document is consumed.
    pos_ = p < n ? p + 1 : n;
}

} // namespace XmlRpc
