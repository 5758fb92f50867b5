/*
 * Performs the two blocking sends through libcurl easy handles. Each handle and string list is
 * owned by a unique_ptr, so every return path frees it. postWebhook resolves the host itself in
 * pinAddress and refuses non-public addresses unless they are allowed. It then hands the checked
 * address to curl through CURLOPT_RESOLVE and counts the reply while throwing it away. sendMail
 * streams a finished message from memory through a read callback. Both use setTimeouts, which also
 * turns off any proxy, and each Outcome's status holds the HTTP or SMTP code or curl's error text.
 */
#include "notify/transport.h"

#include "core/settings.h"
#include "domain/notifications.h"

#include <QUrl>

#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace Transport {

namespace {

constexpr size_t maxReplyBytes = 64 * 1024;

struct CurlDeleter
{
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};
struct ListDeleter
{
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;

// curl_slist_append returns the list head, or null on failure, in which case the old list is kept
// and the line is dropped. release() comes first because `grown` is usually the same head, and
// reset() on the same pointer would free it.
void append(CurlList &list, const QByteArray &line)
{
    curl_slist *grown = curl_slist_append(list.get(), line.constData());
    if (grown) {
        (void)list.release();
        list.reset(grown);
    }
}

// Counts the reply and drops it; more than the limit ends the transfer.
size_t discardReply(char *, size_t size, size_t count, void *userData)
{
    // The count builds up across calls through `userData`. Returning less than `size*count` makes
    // curl abort with CURLE_WRITE_ERROR; for example, a 70000-byte reply stops at the chunk that
    // passes 65536.
    size_t &seen = *static_cast<size_t *>(userData);
    seen += size * count;
    return seen > maxReplyBytes ? 0 : size * count;
}

void setTimeouts(CURL *curl, double timeoutSeconds)
{
    // A 10 s timeout gives 10000 ms in total and a 5000 ms connect limit, while 2.5 s gives 2500
    // ms for both.
    const long total = long(timeoutSeconds * 1000);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(total, 5000L));
    // Without this, libcurl may use signals for timeouts, which does not work in a multithreaded
    // process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Proxies from the environment would bypass the address check.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
}

QString curlFailure(CURLcode code)
{
    return QString::fromUtf8(curl_easy_strerror(code));
}

struct Pinned
{
    QByteArray resolve; // "host:port:address" for CURLOPT_RESOLVE
    QString refusal;
};

// Resolves the URL's host; refused when any address is not public (unless allowed).
Pinned pinAddress(const QUrl &url, bool allowPrivate)
{
    const QByteArray host = url.host().toUtf8();
    // When the URL has no port, https uses 443 and anything else uses 80.
    const int port = url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found) != 0 || !found)
        return {{}, QStringLiteral("cannot resolve %1").arg(url.host())};
    QByteArray first;
    QString refusal;
    // Every address is checked, so one non-public address refuses the whole host, even when a
    // public address comes first.
    for (addrinfo *entry = found; entry; entry = entry->ai_next) {
        char text[NI_MAXHOST] = {};
        if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        const QString address = QString::fromLatin1(text);
        if (!allowPrivate && Notifications::isNonPublicAddress(address))
            refusal = QStringLiteral("refused: %1 resolves to %2, which is not public").arg(url.host(), address);
        if (first.isEmpty())
            first = entry->ai_family == AF_INET6 ? "[" + QByteArray(text) + "]" : QByteArray(text);
    }
    ::freeaddrinfo(found);
    if (!refusal.isEmpty())
        return {{}, refusal};
    if (first.isEmpty())
        return {{}, QStringLiteral("cannot resolve %1").arg(url.host())};
    return {host + ':' + QByteArray::number(port) + ':' + first, {}};
}

} // namespace

void init()
{
    // curl_global_init may not run alongside other threads, which is why the header requires a
    // single early call.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

Outcome postWebhook(const QString &url, const QByteArray &body, const QList<QPair<QByteArray, QByteArray>> &headers,
                    const WebhookOptions &options)
{
    const QUrl parsed(url, QUrl::StrictMode);
    const Pinned pinned = pinAddress(parsed, options.allowPrivate);
    if (!pinned.refusal.isEmpty())
        return {false, pinned.refusal};

    CurlHandle curl(curl_easy_init());
    if (!curl)
        return {false, QStringLiteral("cannot start a transfer")};
    CurlList resolve;
    // The entry is built from the same URL, so curl finds it for this host and port and connects
    // to the checked address instead of resolving again.
    append(resolve, pinned.resolve);
    CurlList headerList;
    append(headerList, "Content-Type: application/json");
    // An empty "Expect:" stops curl from sending Expect: 100-continue and waiting for an interim
    // reply.
    append(headerList, "Expect:");
    for (const auto &[name, value] : headers)
        append(headerList, name + ": " + value);
    size_t replyBytes = 0;
    const QByteArray target = url.toUtf8();

    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, target.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect would lead to a target that was never pinned, so 3xx replies are not followed and
    // count as not delivered.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(c, CURLOPT_USERAGENT, "korvex-service");
    // CURLOPT_POSTFIELDS does not copy, so `body` must stay alive until curl_easy_perform returns.
    // The explicit size also allows bytes that are zero.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardReply);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &replyBytes);
    const QByteArray caFile = options.caFile.toLocal8Bit();
    if (!caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    setTimeouts(c, options.timeoutSeconds);

    const CURLcode result = curl_easy_perform(c);
    long code = 0;
    // The code stays 0 if no response line arrived.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    // A long reply is cut short on purpose: its status still counts.
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && code != 0))
        return {false, curlFailure(result)};
    // Only 2xx counts as delivered, so a 404 yields {false, "HTTP 404"}.
    return {code >= 200 && code < 300, QStringLiteral("HTTP %1").arg(code)};
}

Outcome sendMail(const MailRelay &relay, const QString &to, const QByteArray &message)
{
    CurlHandle curl(curl_easy_init());
    if (!curl)
        return {false, QStringLiteral("cannot start a transfer")};
    CURL *c = curl.get();
    const QByteArray url = relay.url.toUtf8();
    const QByteArray from = "<" + relay.from.toUtf8() + ">";
    CurlList recipients;
    append(recipients, "<" + to.toUtf8() + ">");
    // Only the relay URL's host decides whether STARTTLS is optional.
    const bool loopback = isLoopbackHost(QUrl(relay.url).host());

    struct Upload
    {
        const QByteArray *data;
        qsizetype sent = 0;
    } upload{&message};
    // Each call copies as much of the rest of the message as fits in curl's buffer, and returning
    // 0 at the end tells curl the upload is done. The lambda captures nothing, so the unary +
    // below turns it into the plain function pointer curl needs.
    const auto readMessage = [](char *buffer, size_t size, size_t count, void *userData) -> size_t {
        Upload &u = *static_cast<Upload *>(userData);
        const size_t n = std::min(size * count, size_t(u.data->size() - u.sent));
        std::memcpy(buffer, u.data->constData() + u.sent, n);
        u.sent += qsizetype(n);
        return n;
    };

    curl_easy_setopt(c, CURLOPT_URL, url.constData());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // A relay off this machine must speak TLS; on loopback it may if it offers it.
    curl_easy_setopt(c, CURLOPT_USE_SSL, loopback ? long(CURLUSESSL_TRY) : long(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, +readMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    const QByteArray user = relay.user.toUtf8();
    const QByteArray password = relay.password.toUtf8();
    // Without a user, curl sends no login, and the password is ignored.
    if (!user.isEmpty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.constData());
    }
    const QByteArray caFile = relay.caFile.toLocal8Bit();
    if (!caFile.isEmpty())
        curl_easy_setopt(c, CURLOPT_CAINFO, caFile.constData());
    setTimeouts(c, relay.timeoutSeconds);

    const CURLcode result = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (result != CURLE_OK)
        return {false, code ? QStringLiteral("SMTP %1: %2").arg(code).arg(curlFailure(result)) : curlFailure(result)};
    return {true, QStringLiteral("SMTP %1").arg(code)};
}

} // namespace Transport
