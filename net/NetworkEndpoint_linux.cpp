/*
 * Renders an endpoint as text with inet_ntop, bracketing IPv6 addresses so the port's colon stays
 * distinct; a failure leaves the address empty.
 */
#include "net/NetworkEndpoint.h"

#include <arpa/inet.h>

std::string NetworkEndpoint::AddressText() const {
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(IsV6 ? AF_INET6 : AF_INET, Address.data(), text, sizeof text);
    return text;
}

std::string NetworkEndpoint::ToString() const {
    return IsV6 ? "[" + AddressText() + "]:" + std::to_string(Port) : AddressText() + ":" + std::to_string(Port);
}
