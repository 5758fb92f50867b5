#pragma once

#include "core/settings.h"
#include "http/router.h"

#include <QString>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Pure checks on the bytes of a request head, before and after the parser sees them. Kept apart
// from the connection code so that tables and the fuzz target drive them directly.
namespace Http {

// Most bytes one connection holds unparsed at a time: a request head, a chunk-size line with its
// extensions, or the trailer section. Beast keeps field sizes in 16 bits and throws on a field
// of 65,534 bytes or more, so this stays below that, and the head limit below this.
inline constexpr std::size_t maxBufferedBytes = 60 * 1024;
static_assert(std::size_t(maxHeaderBytesCeiling) < maxBufferedBytes);

// Where the head ends (just past its blank line) in what arrived so far; none while it has not
// ended. `searchFrom` skips what an earlier call already searched.
std::optional<std::size_t> endOfHead(std::string_view buffered, std::size_t searchFrom = 0);

// Whether a header line continues the one before it (obsolete line folding), which the parser
// would silently join: a smuggling shape, refused.
bool hasFoldedLine(std::string_view head);

// Splits "/path?a=1&b=2" into the request's path and query, percent-decoded; false when it is
// malformed or decodes to a control character.
bool readTarget(std::string_view target, Request &request);

// The names a request's Host may give: the listen address, the public origin's host, the
// names of --allowed-hosts, and on a loopback listener every loopback address and "localhost";
// on a wildcard listener, any address literal (a rebinding page needs a name). Ports are not
// compared: behind a proxy the port the client used is not the one this service listens on.
class HostCheck
{
  public:
    HostCheck(const QString &listenHost, const QString &publicOrigin, const QString &allowedHosts);

    bool accepts(std::string_view host) const;

  private:
    std::vector<std::string> m_names; // lower case, IPv6 without brackets
    bool m_loopback = false;
    bool m_anyAddress = false;
};

// The host part of a Host header value ("[::1]:8787" → "::1"), lower case; none when the value
// is not a host with an optional decimal port.
std::optional<std::string> hostNameOf(std::string_view host);

} // namespace Http
