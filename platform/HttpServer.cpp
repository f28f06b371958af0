// Placeholder until the server lands.
#include "HttpServer.h"

struct HttpServer::Impl {};
std::vector<std::string> DecodeQueryParams(const std::string&) { return {}; }
std::string ParamValue(const std::vector<std::string>&, const std::string&) { return {}; }
HttpServer::HttpServer(HttpHandler, HttpServerLimits) {}
HttpServer::~HttpServer() = default;
void HttpServer::SetPort(std::uint16_t) {}
std::uint16_t HttpServer::Port() const { return 0; }
void HttpServer::SetActive(bool) {}
bool HttpServer::Active() const { return true; }
