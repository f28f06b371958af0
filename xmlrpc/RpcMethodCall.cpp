/*
 * Writes a method call's parameters as a request, a response or a fault document, each with an XML
 * declaration and CR LF blank lines between elements. The fault code decides which document
 * getResponseXml gives. setError empties the call and then records the code and text.
 */
#include "xmlrpc/RpcMethodCall.h"

#include "xmlrpc/RpcXmlWriter.h"

namespace XmlRpc {

std::string RpcMethodCall::getRequestXml() const {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<methodCall>\r\n\r\n   <methodName>";
    out.append(methodName_).append("</methodName>\r\n\r\n");
    // The shared XML writer places the parameters between the method name and the closing tag.
    appendParamsXml(*this, out);
    out.append("</methodCall>\r\n\r\n");
    return out;
}

std::string RpcMethodCall::getResponseXml() const {
    // Only a positive code selects the fault document; 0, as after clear, or a negative code
    // writes the parameters.
    if (faultCode_ > 0)
        return getFaultXml();
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n<methodResponse>\r\n\r\n";
    appendParamsXml(*this, out);
    out.append("</methodResponse>\r\n\r\n");
    return out;
}

std::string RpcMethodCall::getFaultXml() const {
    std::string out = "<?xml version=\"1.0\"?>\r\n\r\n"
                      "<methodResponse>\r\n\r\n"
                      "   <fault>\r\n\r\n"
                      "      <value>\r\n\r\n"
                      "        <struct>\r\n\r\n"
                      "            <member>\r\n\r\n"
                      "               <name>faultCode</name>\r\n\r\n"
                      "               <value><int>";
    // The code is written in decimal, so code 4 becomes <int>4</int>.
    out.append(std::to_string(faultCode_));
    out.append("</int></value>\r\n\r\n"
               "               </member>\r\n\r\n"
               "            <member>\r\n\r\n"
               "               <name>faultString</name>\r\n\r\n"
               "               <value><string>");
    out.append(faultText_);
    out.append("</string></value>\r\n\r\n"
               "               </member>\r\n\r\n"
               "            </struct>\r\n\r\n"
               "         </value>\r\n\r\n"
               "      </fault>\r\n\r\n"
               "   </methodResponse>\r\n\r\n");
    return out;
}

std::string RpcMethodCall::methodName() const {
    return methodName_;
}
void RpcMethodCall::methodName(const std::string& name) {
    methodName_ = name;
}

// faultText_ is left as it is; with the code at 0 it is no longer written.
void RpcMethodCall::clear() {
    RpcList::clear();
    methodName_.clear();
    faultCode_ = 0;
}

void RpcMethodCall::setError(std::int32_t code, const std::string& message) {
    // Copied first, as setEscapedString does, and then clear removes the parameters and the name.
    // Example: setError(4, text) leaves count() at 0, and getResponseXml returns the fault
    // document with code 4.
    std::string text = message;
    clear();
    faultCode_ = code;
    faultText_ = std::move(text);
}

} // namespace XmlRpc
