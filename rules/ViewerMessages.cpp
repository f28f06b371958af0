/*
 * Turns viewer failures into readable messages. viewerErrorMessage picks a text by the error's
 * dynamic type. For an HTTP status error it may rebuild the status line from the XML-RPC document
 * that the viewer put in its reason phrase; reasonPhraseValues parses that document with a reader
 * of its own. retrieveRefusalTexts maps a retrieve's error code to an English line and a Spanish
 * notification.
 */
#include "rules/ViewerMessages.h"

#include "net/HttpClientErrors.h"
#include "text/PrintableText.h"
#include "text/Windows1252.h"
#include "xmlrpc/RpcResponseReader.h"
#include "xmlrpc/RpcResult.h"
#include "xmlrpc/RpcStruct.h"

namespace Rules {

namespace {
// Names shown in a message: the node is the user's own setting, possibly in the old code page.
std::string shown(const std::string& text) {
    return Text::utf8FromSettingsText(text);
}

// Strings become printable and at most 100 bytes, integers become decimal text; any other item
// gives empty text, which callers treat as nothing to show.
std::string itemText(const XmlRpc::RpcItem& item) {
    if (item.isString())
        return Text::printableText(item.getString(), 100);
    if (item.isInteger())
        return std::to_string(item.getInteger());
    return {};
}

// "HTTP/1.0 400 <reason>": the reason phrase, after the version and the status code.
std::string_view reasonPhrase(std::string_view statusLine) {
    // Skips the version and the status code: "HTTP/1.0 400 Bad Request" gives "Bad Request". A
    // line with fewer than two blanks gives empty text.
    for (int field = 0; field < 2; ++field) {
        const std::size_t space = statusLine.find(' ');
        if (space == std::string_view::npos)
            return {};
        statusLine.remove_prefix(space + 1);
    }
    return statusLine;
}

std::string statusLineHead(std::string_view statusLine) {
    const std::string_view reason = reasonPhrase(statusLine);
    // Everything before the reason phrase, its trailing blank kept: "HTTP/1.0 400 <?xml…" gives
    // "HTTP/1.0 400 ".
    return std::string(statusLine.substr(0, statusLine.size() - reason.size()));
}
} // namespace

std::string reasonPhraseValues(std::string_view statusLine) {
    const std::string_view reason = reasonPhrase(statusLine);
    // A cheap check before parsing: only text that starts as an XML document and holds a method
    // response goes to the reader.
    if (!reason.starts_with("<?xml") || reason.find("<methodResponse>") == std::string_view::npos)
        return {};
    try {
        XmlRpc::RpcResponseReader reader;
        reader.parseResponse(std::string(reason));
        const XmlRpc::RpcResultPtr result = reader.callResult();
        if (!result || result->isError())
            return {};
        if (!result->isStruct())
            return itemText(*result);
        const XmlRpc::RpcStructPtr members = result->getStruct();
        std::string text;
        for (int i = 0; i < members->count(); ++i) {
            const std::string value = itemText(members->memberByIndex(i));
            if (value.empty())
                continue;
            if (!text.empty())
                text += ", ";
            // Example: a struct with member error 400 and a member that is neither text nor number
            // gives "error 400".
            text += Text::printableText(members->keyList()[i], 40) + " " + value;
        }
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

std::string viewerErrorMessage(const std::exception& error, ViewerCall call, const std::string& uid,
                               const std::string& node, const std::function<std::string()>& settingsPath) {
    const std::string message = error.what();
    if (const auto* status = dynamic_cast<const Net::HttpStatusError*>(&error)) {
        // Horos refuses a retrieve with an empty node name outright; another service may take it.
        if (call == ViewerCall::Retrieve && node.empty() && status->status() == 400)
            return "Horos cannot retrieve study " + uid + ": no DICOM node is set (node= in " +
                   settingsPath() + ").";
        if (const std::string values = reasonPhraseValues(message); !values.empty())
            return statusLineHead(message) + values;
        return message;
    }
    if (dynamic_cast<const Net::ConnectionClosedError*>(&error))
        return "Horos gave no answer and closed the connection: " + message;
    // Only this exact message gets the database explanation; other client errors keep their own
    // text.
    if (dynamic_cast<const Net::HttpClientError*>(&error) && message == "Invalid HTTP response: bad status")
        return "Horos could not read its database: it sent an error code in place of an HTTP status (" +
               message + ").";
    return message;
}

RetrieveRefusal retrieveRefusalTexts(const std::string& code, const std::string& uid,
                                     const std::string& node) {
    const std::string shownNode = shown(node);
    // The node is quoted with straight quotes in the English line and with guillemets in the
    // Spanish text.
    const std::string quoted = "\"" + shownNode + "\"";
    const std::string spanishNode = "«" + shownNode + "»";
    RetrieveRefusal texts;
    texts.summary = "Horos no trae el estudio";
    if (code == "-2") {
        texts.line = "Horos cannot retrieve study " + uid + ": it has no DICOM node " + quoted +
                     " (the name must match the node's description in Horos exactly, letter case included)";
        texts.body = "Estudio " + uid + ": Horos no tiene el nodo " + spanishNode +
                     ". El nombre debe ser igual a la descripción del nodo en Horos, mayúsculas incluidas.";
    } else if (code == "-3") {
        texts.line = "Horos cannot retrieve study " + uid + ": DICOM node " + quoted + " does not have it";
        texts.body = "Estudio " + uid + ": el nodo " + spanishNode + " no lo tiene.";
    } else if (code == "-1") {
        texts.line = "Horos failed to retrieve study " + uid + " from DICOM node " + quoted;
        texts.body = "Estudio " + uid + ": Horos falló al pedirlo al nodo " + spanishNode + ".";
    } else {
        // An unknown code comes from the viewer, so it is made printable and cut to 40 bytes
        // before it is shown.
        const std::string shownCode = Text::printableText(code, 40);
        texts.line = "Horos refused to retrieve study " + uid + " from DICOM node " + quoted + " (error " +
                     shownCode + ")";
        texts.body =
            "Estudio " + uid + ": Horos respondió con el error " + shownCode + " (nodo " + spanishNode + ").";
    }
    return texts;
}

} // namespace Rules
