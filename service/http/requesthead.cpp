/*
 * Checks the raw request head on both sides of the parser: it finds where the head ends, refuses
 * folded header lines, splits and percent-decodes the target into path and query, and decides
 * which Host values the service answers to. HostCheck is built once from the listen address, the
 * public origin and the allowed-host list, each normalised through hostNameOf, so that accepts
 * compares a request's Host with names in the same form.
 */
#include "http/requesthead.h"

#include "core/settings.h"

#include <QUrl>

#include <algorithm>
#include <cctype>

namespace Http {

namespace {

std::string lowerCase(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoding; none for a broken escape or a decoded control character.
std::optional<std::string> decoded(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // An escape needs two characters after the '%', so a lone '%' or "%4" at the end fails
            // instead of reading past the text.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // For example "%2F" gives 2 * 16 + 15 = 47, the byte '/'.
            c = char(high * 16 + low);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            c = ' ';
        }
        // Checked after decoding, so "%0A" and "%00" are refused just as raw control bytes are;
        // bytes from 0x80 up pass, hence the unsigned cast.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return std::nullopt;
        out += c;
    }
    return out;
}

bool isPort(std::string_view text)
{
    // One to five ASCII digits; an empty port after the colon fails.
    return !text.empty() && text.size() <= 5 &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool isNameCharacter(unsigned char c)
{
    return std::isalnum(c) || c == '.' || c == '-' || c == '_';
}

bool isWildcard(const QString &host)
{
    return host.isEmpty() || host == QLatin1String("0.0.0.0") || host == QLatin1String("::") ||
           host == QLatin1String("[::]");
}

bool isAddressLiteral(const std::string &name)
{
    if (name.find(':') != std::string::npos)
        return true; // only an IPv6 address passes hostNameOf with a colon in it
    return std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; });
}

} // namespace

std::optional<std::size_t> endOfHead(std::string_view buffered, std::size_t searchFrom)
{
    const size_t found = buffered.find("\r\n\r\n", searchFrom);
    if (found == std::string_view::npos)
        return std::nullopt;
    // The offset points just past the blank line: in "GET / HTTP/1.1\r\n\r\n" the search finds 14
    // and returns 18, the whole head's length.
    return found + 4;
}

bool hasFoldedLine(std::string_view head)
{
    for (size_t newline = head.find('\n'); newline != std::string_view::npos;
         newline = head.find('\n', newline + 1)) {
        // A newline followed by a space or tab starts a continuation line; a newline that ends the
        // head has nothing after it to check.
        if (newline + 1 < head.size() && (head[newline + 1] == ' ' || head[newline + 1] == '\t'))
            return true;
    }
    return false;
}

bool readTarget(std::string_view target, Request &request)
{
    const size_t question = target.find('?');
    const std::optional<std::string> path = decoded(target.substr(0, question), false);
    if (!path || path->empty() || path->front() != '/')
        return false;
    request.path = *path;
    if (question == std::string_view::npos)
        return true;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty items, as in "a=1&&b=2" or from a trailing '&', are skipped.
        if (item.empty())
            continue;
        const size_t equals = item.find('=');
        const std::optional<std::string> key = decoded(item.substr(0, equals), true);
        // An item without '=' gets an empty value, so "?flag" yields ("flag", ""); in the query
        // '+' decodes to a space, in the path it stays.
        const std::optional<std::string> value =
            decoded(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1), true);
        if (!key || !value)
            return false;
        request.query.emplace_back(*key, *value);
    }
    return true;
}

std::optional<std::string> hostNameOf(std::string_view host)
{
    std::string_view name;
    std::string_view rest;
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // In brackets only hex digits, colons and dots are allowed, so "[::1]" gives "::1" and
        // "[v1.x]" fails.
        name = host.substr(1, close - 1);
        rest = host.substr(close + 1);
        const bool ipv6 = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return std::isxdigit(c) || c == ':' || c == '.';
        });
        if (!ipv6)
            return std::nullopt;
    } else {
        const size_t colon = host.find(':');
        name = host.substr(0, colon);
        // rest keeps its colon so the shared check below sees ":port"; an unbracketed "a:b:1"
        // leaves rest ":b:1", whose port fails isPort.
        rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
        if (name.empty() || !std::all_of(name.begin(), name.end(), isNameCharacter))
            return std::nullopt;
    }
    if (!rest.empty() && (rest.front() != ':' || !isPort(rest.substr(1))))
        return std::nullopt;
    return lowerCase(name);
}

HostCheck::HostCheck(const QString &listenHost, const QString &publicOrigin, const QString &allowedHosts)
    : m_loopback(isLoopbackHost(listenHost))
    , m_anyAddress(isWildcard(listenHost))
{
    const auto add = [this](const QString &host) {
        if (const std::optional<std::string> name = hostNameOf(host.trimmed().toStdString()))
            m_names.push_back(*name);
    };
    // A bare IPv6 listen address is bracketed first because hostNameOf only accepts IPv6 in
    // brackets: "::1" becomes "[::1]" and is stored as "::1".
    add(listenHost.startsWith(QLatin1Char('[')) || !listenHost.contains(QLatin1Char(':'))
            ? listenHost
            : QLatin1Char('[') + listenHost + QLatin1Char(']'));
    const QUrl origin(publicOrigin);
    if (origin.isValid() && !origin.host().isEmpty())
        add(origin.host().contains(QLatin1Char(':')) ? QLatin1Char('[') + origin.host() + QLatin1Char(']')
                                                      : origin.host());
    for (const QString &name : allowedHosts.split(QLatin1Char(','), Qt::SkipEmptyParts))
        add(name);
}

bool HostCheck::accepts(std::string_view host) const
{
    const std::optional<std::string> name = hostNameOf(host);
    if (!name)
        return false;
    if (std::find(m_names.begin(), m_names.end(), *name) != m_names.end())
        return true;
    // On a loopback or wildcard listener any name isLoopbackHost accepts passes even when it is
    // not listed.
    if ((m_loopback || m_anyAddress) && isLoopbackHost(QString::fromStdString(*name)))
        return true;
    // A wildcard listener also takes bare address literals, but an unlisted DNS name is still
    // refused.
    return m_anyAddress && isAddressLiteral(*name);
}

} // namespace Http
