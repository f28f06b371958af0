/*
 * Turns viewer failures into readable text. ViewerErrorMessage picks its wording by the
 * exception's type. An HTTP status error gets a special text for a retrieve with no node, or else
 * the XML-RPC values carried in its reason phrase, which ReasonPhrase, StatusLineHead and
 * ReasonPhraseValues cut out and parse. A closed connection and one exact bad-status client error
 * get an explanation in front. RetrieveRefusalTexts builds the English error line and the Spanish
 * notification summary and body for a refused retrieve's code.
 */
#include "app/ViewerMessages.h"

#include "net/HttpClientErrors.h"
#include "text/PrintableText.h"
#include "text/Windows1252.h"
#include "xmlrpc/RpcResponseReader.h"
#include "xmlrpc/RpcResult.h"
#include "xmlrpc/RpcStruct.h"

namespace {
// Names shown in a message: the node is the user's own setting, possibly in the old code page.
std::string Shown(const std::string& text) {
    // This is the same conversion retrieveStudy applies to the node before sending it.
    return Utf8FromSettingsText(text);
}

std::string ItemText(const RpcItem& item) {
    // Strings go through PrintableText with a limit of 100, and integers become decimals. Any
    // other type gives an empty text, which ReasonPhraseValues skips.
    if (item.IsString())
        return PrintableText(item.GetString(), 100);
    if (item.IsInteger())
        return std::to_string(item.GetInteger());
    return {};
}

// "HTTP/1.0 400 <reason>": the reason phrase, after the version and the status code.
std::string_view ReasonPhrase(std::string_view statusLine) {
    // Drops two space-ended fields, so "HTTP/1.0 400 Bad Request" leaves "Bad Request". A line
    // with fewer than two spaces gives an empty view.
    for (int field = 0; field < 2; ++field) {
        const std::size_t space = statusLine.find(' ');
        if (space == std::string_view::npos)
            return {};
        statusLine.remove_prefix(space + 1);
    }
    return statusLine;
}

std::string StatusLineHead(std::string_view statusLine) {
    const std::string_view reason = ReasonPhrase(statusLine);
    // The reason is a suffix of the line, so cutting off its length keeps "HTTP/1.0 400 " with its
    // trailing space. When the reason is empty, the whole line is kept.
    return std::string(statusLine.substr(0, statusLine.size() - reason.size()));
}
} // namespace

std::string ReasonPhraseValues(std::string_view statusLine) {
    const std::string_view reason = ReasonPhrase(statusLine);
    // Only a reason phrase that starts as XML and contains a methodResponse is parsed; anything
    // else yields no values.
    if (!reason.starts_with("<?xml") || reason.find("<methodResponse>") == std::string_view::npos)
        return {};
    try {
        RpcResponseReader reader;
        reader.ParseResponse(std::string(reason));
        const RpcResultPtr result = reader.CallResult();
        // A missing result or a fault adds nothing.
        if (!result || result->IsError())
            return {};
        if (!result->IsStruct())
            return ItemText(*result);
        const RpcStructPtr members = result->GetStruct();
        std::string text;
        // Each member with a non-empty value becomes "key value", with the key passed through
        // PrintableText at 40, and the pairs are joined by ", ".
        for (int i = 0; i < members->Count(); ++i) {
            const std::string value = ItemText(members->MemberByIndex(i));
            if (value.empty())
                continue;
            if (!text.empty())
                text += ", ";
            text += PrintableText(members->KeyList()[i], 40) + " " + value;
        }
        return text;
    } catch (const std::exception&) {
        return {};
    }
}

std::string ViewerErrorMessage(const std::exception& error, ViewerCall call, const std::string& uid,
                               const std::string& node, const std::function<std::string()>& settingsPath) {
    const std::string message = error.what();
    if (const auto* status = dynamic_cast<const HttpStatusError*>(&error)) {
        // Horos refuses a retrieve with an empty node name outright; another service may take it.
        if (call == ViewerCall::Retrieve && node.empty() && status->status() == 400)
            return "Horos cannot retrieve study " + uid + ": no DICOM node is set (node= in " +
                   settingsPath() + ").";
        // For example, the head "HTTP/1.0 400 " plus the values "error -2" gives "HTTP/1.0 400
        // error -2".
        if (const std::string values = ReasonPhraseValues(message); !values.empty())
            return StatusLineHead(message) + values;
        return message;
    }
    if (dynamic_cast<const ConnectionClosedError*>(&error))
        return "Horos gave no answer and closed the connection: " + message;
    // Only this exact message text matches; other client errors fall through unchanged.
    if (dynamic_cast<const HttpClientError*>(&error) && message == "Invalid HTTP response: bad status")
        return "Horos could not read its database: it sent an error code in place of an HTTP status (" +
               message + ").";
    return message;
}

RetrieveRefusal RetrieveRefusalTexts(const std::string& code, const std::string& uid,
                                     const std::string& node) {
    // The English line puts the node in double quotes, and the Spanish body puts it in guillemets.
    const std::string shownNode = Shown(node);
    const std::string quoted = "\"" + shownNode + "\"";
    const std::string spanishNode = "«" + shownNode + "»";
    RetrieveRefusal texts;
    texts.Summary = "Horos no trae el estudio";
    // Codes -2, -3 and -1 have their own texts. Any other code is shown through PrintableText at
    // 40 in a generic text. The summary is the same in every case.
    if (code == "-2") {
        texts.Line = "Horos cannot retrieve study " + uid + ": it has no DICOM node " + quoted +
                     " (the name must match the node's description in Horos exactly, letter case included)";
        texts.Body = "Estudio " + uid + ": Horos no tiene el nodo " + spanishNode +
                     ". El nombre debe ser igual a la descripción del nodo en Horos, mayúsculas incluidas.";
    } else if (code == "-3") {
        texts.Line = "Horos cannot retrieve study " + uid + ": DICOM node " + quoted + " does not have it";
        texts.Body = "Estudio " + uid + ": el nodo " + spanishNode + " no lo tiene.";
    } else if (code == "-1") {
        texts.Line = "Horos failed to retrieve study " + uid + " from DICOM node " + quoted;
        texts.Body = "Estudio " + uid + ": Horos falló al pedirlo al nodo " + spanishNode + ".";
    } else {
        const std::string shownCode = PrintableText(code, 40);
        texts.Line = "Horos refused to retrieve study " + uid + " from DICOM node " + quoted + " (error " +
                     shownCode + ")";
        texts.Body =
            "Estudio " + uid + ": Horos respondió con el error " + shownCode + " (nodo " + spanishNode + ").";
    }
    return texts;
}
