#pragma once

#include <QString>

#include <string>
#include <vector>

// Who a request comes from and how it reached the service, when a proxy may stand in between.

// The addresses of a comma-separated list ("10.0.0.1, 10.0.0.2"), trimmed, empty items dropped.
std::vector<std::string> addressList(const QString &text);

// The client behind a request: the peer, or, when the peer is one of `trustedProxies`, the
// nearest address in its X-Forwarded-For that is not a trusted proxy.
std::string clientAddressOf(const std::string &peer, const std::string &forwardedFor,
                            const std::vector<std::string> &trustedProxies);
// Whether a request reached the service over https: TLS on its own connection, TLS to a trusted
// proxy that says so in X-Forwarded-Proto, or a public origin in https (the proxy in front is
// the only way in). Such replies get the Secure cookie and HSTS.
bool cameOverHttps(bool tlsHere, const std::string &peer, const std::string &forwardedProto,
                   const std::vector<std::string> &trustedProxies, const QString &publicOrigin);
