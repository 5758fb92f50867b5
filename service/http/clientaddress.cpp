/*
 * Works out who sent a request and whether it came over https when proxies may stand between. The
 * forwarding headers are believed only when the direct peer is listed in trustedProxies.
 * addressList splits such a header into trimmed items, and clientAddressOf walks them from the
 * right end, nearest hop first.
 */
#include "http/clientaddress.h"

#include "http/requestparsing.h"

#include <QStringList>

#include <boost/asio/ip/address.hpp>

#include <algorithm>

std::vector<std::string> addressList(const QString &text)
{
    std::vector<std::string> addresses;
    for (const QString &part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!part.trimmed().isEmpty())
            addresses.push_back(part.trimmed().toStdString());
    }
    return addresses;
}

namespace {

bool isAddress(const std::string &text)
{
    boost::system::error_code error;
    boost::asio::ip::make_address(text, error);
    return !error;
}

} // namespace

// A header from anyone but a trusted proxy is ignored, so a client cannot choose its own
// address (and so its sign-in back-off).
std::string clientAddressOf(const std::string &peer, const std::string &forwardedFor,
                            const std::vector<std::string> &trustedProxies)
{
    const auto trusted = [&trustedProxies](const std::string &address) {
        return std::find(trustedProxies.begin(), trustedProxies.end(), address) != trustedProxies.end();
    };
    if (!trusted(peer))
        return peer;
    const std::vector<std::string> hops = addressList(QString::fromStdString(forwardedFor));
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        if (!isAddress(*hop))
            return peer;
        if (!trusted(*hop))
            return *hop;
    }
    // Every hop was a listed proxy, or the header was empty: the peer stands.
    return peer;
}

bool cameOverHttps(bool tlsHere, const std::string &peer, const std::string &forwardedProto,
                   const std::vector<std::string> &trustedProxies, const QString &publicOrigin)
{
    if (tlsHere || publicOrigin.startsWith(QLatin1String("https://"), Qt::CaseInsensitive))
        return true;
    if (std::find(trustedProxies.begin(), trustedProxies.end(), peer) == trustedProxies.end())
        return false;
    // The proxy next to the service names the scheme last.
    const size_t comma = forwardedProto.rfind(',');
    return Http::lower(Http::trimmed(
               comma == std::string::npos ? forwardedProto : forwardedProto.substr(comma + 1))) == "https";
}
