#pragma once

#include <string>
#include <vector>

// Pure helpers that read what a request says: no sockets, no state, so that tables drive them.
namespace Http {

// ASCII lower case, and without the spaces and tabs around it (header values).
std::string lower(std::string text);
std::string trimmed(const std::string &text);
bool startsWith(const std::string &text, const std::string &prefix);

// Paths below the API base, and those of them that answer without a session.
bool isApiPath(const std::string &path);
bool isPublicApiPath(const std::string &path);

// "application/json", with any parameters, in any case.
bool isJsonContentType(const std::string &value);

// The weight an Accept-Encoding item gives its coding: its "q" parameter, 1 without one.
double codingWeight(const std::string &item);
// Whether the Accept-Encoding values (each possibly a list) accept gzip with a weight above 0.
bool acceptsGzip(const std::vector<std::string> &acceptEncodingValues);

// Content types worth compressing.
bool isCompressible(const std::string &contentType);

// Whether a browser's Origin names another site than this service: the Host it was asked by
// (under the service's own scheme) or its public origin. No Origin: not cross-site.
bool isCrossSiteOrigin(const std::string &origin, const std::string &host, bool tls,
                       const std::string &publicOrigin);

} // namespace Http
