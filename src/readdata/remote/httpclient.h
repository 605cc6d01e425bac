#ifndef READDATA_HTTPCLIENT_H
#define READDATA_HTTPCLIENT_H

// A small HTTP/1.1 client: one request per connection, whole bodies held in
// memory. Connections come from the configuration's opener (direct, HTTP
// CONNECT or SOCKS5 proxy, TLS for "https"). Exchanges never throw: local
// failures become status 400 with the reason "Failed to open connection"
// and the detail as content.

#include <memory>
#include <string>

#include "readdata/remote/httpmessage.h"

class HTTPOpener;

// The certificate material of connections, with the opener chosen for
// them (see loadProxyConfig).
struct HTTPConfig : HTTPCertificates {
    HTTPConfig();
    ~HTTPConfig();
    HTTPConfig(const HTTPConfig&) = delete;
    HTTPConfig& operator=(const HTTPConfig&) = delete;

    std::unique_ptr<HTTPOpener> opener;
};

// Process-wide configurations, their openers chosen from the proxy
// environment before main: remote file handles use fileHttpConfig (with
// noAuth for plain URLs), httpExecuteDefault uses defaultHttpConfig.
extern HTTPConfig fileHttpConfig;
extern HTTPAuth noAuth;
extern HTTPConfig defaultHttpConfig;

// Up to five exchanges, following redirects and pausing after 429 replies
// (0 to 990 ms by process; TARVESIM_HTTP_RETRY_PAUSE_MS sets the pause);
// https is never redirected to http, and a signed request is never sent to
// another origin (other requests lose their credentials there);
// sets "Connection: close" and "Host". True when a reply was read, whatever
// its status.
bool httpExecute(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
// The same on defaultHttpConfig, adding no headers of its own.
bool httpExecuteDefault(HTTPRequest& request, HTTPResponse& response, HTTPAuth& auth);
// Chooses the opener from http_proxy / HTTP_PROXY ("http://" CONNECT proxy,
// "socks://" or "socks5://" SOCKS5 proxy, none: direct); a proxy named
// without a port uses its scheme's service.
void loadProxyConfig(HTTPConfig& config);
// One exchange on a new connection.
bool httpSendRequest(HTTPConfig& config, HTTPRequest& request, HTTPResponse& response);

#endif
