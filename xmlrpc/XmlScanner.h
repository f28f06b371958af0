#pragma once
// A lenient XML pull scanner, the scanner under the XML-RPC response reader.
//
// It checks no structure: unbalanced, truncated or otherwise malformed documents are scanned
// as far as they go, part by part, and no input makes it read outside its own copy of the
// document. The document ends at its first zero byte.
//
// Character data is delivered up to the next "<" with the predefined entities and character
// references resolved; any other entity reference becomes its bare name (no DTD is read, so no
// declared entity is ever expanded). When the XML declaration names UTF-8 or no encoding,
// character data is converted from UTF-8 to Windows-1252, each character that Windows-1252
// cannot hold (and each malformed UTF-8 byte) becoming byte 191; with another declared
// encoding, or before any declaration, bytes are delivered as they are.

#include <cstddef>
#include <string>
#include <string_view>

namespace XmlRpc {

enum class XmlPart : unsigned char {
    None,        // before the first Scan, or after the end
    Declaration, // <?xml ...?>
    Instruction, // any other <?target ...?>
    Comment,     // <!-- ... -->
    DocType,     // <!DOCTYPE ...> and any other <!...> declaration
    StartTag,    // <name ...>
    EmptyTag,    // <name .../>
    EndTag,      // </name>
    CharData,    // text up to the next "<"
    CData,       // <![CDATA[ ... ]]>
};

class XmlScanner final {
public:
    // Keeps a copy of the text up to its first zero byte and rewinds to its start.
    void load(std::string_view text);
    void load(const char* text);

    // Back to the beginning of the loaded document, in the raw (no declaration) mode.
    void startScan();

    // With normalisation on (the default) character data is trimmed and blank runs are
    // skipped; off, every run is delivered exactly as it stands.
    void setNormalize(bool on) { normalize_ = on; }
    bool normalize() const { return normalize_; }

    // Moves to the next part; false at the end of the document.
    bool scan();

    XmlPart part() const { return part_; }
    // Tag name (start, empty and end tags) or the target of a processing instruction.
    const std::string& name() const { return name_; }
    // Character data (converted, references resolved), the text of a CDATA section, comment or
    // instruction, or the attribute text of a tag.
    const std::string& content() const { return content_; }

    // Whether character data is currently converted from UTF-8.
    bool convertsUtf8() const { return utf8_; }

private:
    void scanCharData();
    void scanMarkup();
    void scanTag(bool endTag);
    void scanInstruction();
    void scanBang();
    void appendText(const char* begin, const char* end);
    void appendCodePoint(unsigned long cp);
    void readDeclaration();

    std::string doc_;
    std::size_t pos_ = 0;
    bool normalize_ = true;
    bool utf8_ = false;
    XmlPart part_ = XmlPart::None;
    std::string name_;
    std::string content_;
};

} // namespace XmlRpc
