/*
 * Small string helpers the front uses to read request headers and paths: case folding, trimming,
 * API path tests, content-type and Accept-Encoding parsing, and the Origin check. They keep no
 * state, and all case handling is ASCII-only.
 */
#include "http/requestparsing.h"

#include "http/router.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace Http {

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string &text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    // Only spaces and tabs are trimmed, and a value that is all blanks becomes empty.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool isApiPath(const std::string &path)
{
    return startsWith(path, std::string(apiBase) + '/');
}

bool isPublicApiPath(const std::string &path)
{
    const std::string base = std::string(apiBase) + '/';
    // Exact matches only, so the login path with a trailing slash is not public.
    return path == base + "auth/login" || path == base + "ingest";
}

bool isJsonContentType(const std::string &value)
{
    return lower(trimmed(value.substr(0, value.find(';')))) == "application/json";
}

// "q=0", "q=0.0" and "q=0.000" all refuse the coding.
double codingWeight(const std::string &item)
{
    size_t from = item.find(';');
    while (from != std::string::npos) {
        const size_t next = item.find(';', from + 1);
        const size_t length = next == std::string::npos ? next : next - from - 1;
        const std::string parameter = trimmed(item.substr(from + 1, length));
        if (startsWith(parameter, "q="))
            return std::strtod(parameter.c_str() + 2, nullptr);
        from = next;
    }
    return 1;
}

bool acceptsGzip(const std::vector<std::string> &acceptEncodingValues)
{
    for (const std::string &header : acceptEncodingValues) {
        const std::string value = lower(header);
        size_t from = 0;
        // The <= lets an empty value, or one ending in a comma, still yield a last, empty item;
        // "deflate, gzip;q=0" gives false, "gzip;q=0.1" true.
        while (from <= value.size()) {
            const size_t comma = value.find(',', from);
            const std::string item =
                value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            const std::string coding = trimmed(item.substr(0, item.find(';')));
            if ((coding == "gzip" || coding == "x-gzip") && codingWeight(item) > 0)
                return true;
            if (comma == std::string::npos)
                break;
            from = comma + 1;
        }
    }
    return false;
}

bool isCompressible(const std::string &contentType)
{
    return startsWith(contentType, "application/json") || startsWith(contentType, "text/");
}

bool isCrossSiteOrigin(const std::string &origin, const std::string &host, bool tls,
                       const std::string &publicOrigin)
{
    const std::string named = lower(trimmed(origin));
    if (named.empty())
        return false;
    const std::string scheme = tls ? "https://" : "http://";
    return named != lower(scheme + trimmed(host)) && named != lower(publicOrigin);
}

} // namespace Http
