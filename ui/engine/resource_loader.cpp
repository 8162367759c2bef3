/*
 * Turns each GET into one completion call. load() filters the caller's headers, adds cookies and
 * starts the reply, whose signals then drive saveCookies, received and finished. These share one
 * Load record per request, owned by loads_ and passed by reference; finish frees it, so nothing
 * may touch a Load afterwards. The cookie jar is filled both from the engine's store and from
 * answers, whose cookies are also written to the store.
 */
#include "ui/engine/resource_loader.h"

#include <algorithm>

#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QWebEngineCookieStore>

#include <libpsl.h>

namespace tavelin::engine {

// The profile's cookies, kept in step with its store.
class MirroredCookieJar final : public QNetworkCookieJar {
public:
    void mirrorAdded(const QNetworkCookie& cookie) { insertCookie(cookie); }
    void mirrorRemoved(const QNetworkCookie& cookie) { deleteCookie(cookie); }

    // `cookie` as set by an answer from `url`, completed and kept when that
    // answer may set it; nullopt when it may not.
    std::optional<QNetworkCookie> accept(QNetworkCookie cookie, const QUrl& url)
    {
        // Fills a missing domain and path from `url`; validateCookie then judges the completed
        // domain, so the order matters.
        cookie.normalize(url);
        if (!validateCookie(cookie, url))
            return std::nullopt;
        // An expired cookie is how a server deletes one: insertCookie then just removes the match,
        // and the cookie is still returned so that saveCookies passes the deletion on to the
        // store.
        insertCookie(cookie);
        return cookie;
    }
};

// Each Load sits behind a unique_ptr, so its address holds while loads_ grows; the signal handlers
// keep a reference to it.
struct ResourceLoader::Load {
    QNetworkReply* reply = nullptr;
    QUrl url;
    QUrl firstPartyURL;
    bool credentials = false;
    std::uint64_t maxBytes = 0;
    QByteArray body;
    // Set before the abort it causes, so that finished() reports a failure whatever status had
    // arrived.
    bool exceeded = false;
    bool cookiesSaved = false;
    VXResourceCompletion completion;
};

namespace {

bool isToken(const QByteArray& name)
{
    static constexpr std::string_view separators = "()<>@,;:\\\"/[]?={} \t";
    return !name.isEmpty() && std::all_of(name.begin(), name.end(), [](char c) {
        return c > 0x20 && c < 0x7f && separators.find(c) == std::string_view::npos;
    });
}

// A value that could end its header line and start another is refused.
bool isFieldValue(const QByteArray& value)
{
    return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Whether `cookie` goes only with loads that are same-site with their page.
// The engine treats a cookie without the attribute as Lax, and its store
// reports no cookie's attribute (Qt 6.4), so only an explicit None, which
// only a cookie being set still carries, lets a cross-site load have it.
bool isRestricted(const QNetworkCookie& cookie)
{
    return cookie.sameSitePolicy() != QNetworkCookie::SameSite::None;
}

// Errors that still come with a whole answer from the server: its HTTP
// status says what went wrong, and the answer is delivered.
bool deliveredWithStatus(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    // Refused connections, TLS failures, aborts and connections closed early land here, so a 200
    // whose body broke off counts as a failure.
    default:
        return false;
    }
}

}  // namespace

bool sameSite(const QUrl& a, const QUrl& b, const psl_ctx_t* suffixes)
{
    // An empty URL has no host, so a load without a first party is never same-site. Ports are not
    // compared.
    if (a.scheme() != b.scheme() || a.host().isEmpty() || b.host().isEmpty())
        return false;
    const QByteArray hostA = a.host(QUrl::FullyEncoded).toLower().toLatin1();
    const QByteArray hostB = b.host(QUrl::FullyEncoded).toLower().toLatin1();
    if (hostA == hostB)
        return true;
    if (!QHostAddress(QString::fromLatin1(hostA)).isNull() || suffixes == nullptr)
        return false;
    // The result points into the host buffer, hence the named copies above. It is null when the
    // host is itself a public suffix.
    const char* siteA = psl_registrable_domain(suffixes, hostA.constData());
    const char* siteB = psl_registrable_domain(suffixes, hostB.constData());
    return siteA != nullptr && siteB != nullptr && std::string_view(siteA) == std::string_view(siteB);
}

// suffixes_ is chosen from ownedSuffixes_, which must be initialised first and keeps the
// psl_latest result for the destructor to free. If both lists are null, sameSite only compares
// hosts.
ResourceLoader::ResourceLoader(QWebEngineCookieStore& cookies, QString userAgent)
    : cookieStore_(cookies),
      userAgent_(std::move(userAgent)),
      ownedSuffixes_(psl_latest(nullptr)),
      suffixes_(ownedSuffixes_ != nullptr ? ownedSuffixes_ : psl_builtin()),
      jar_(std::make_unique<MirroredCookieJar>()),
      context_(std::make_unique<QObject>()),
      network_(std::make_unique<QNetworkAccessManager>())
{
    network_->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QObject::connect(&cookies, &QWebEngineCookieStore::cookieAdded, context_.get(),
                     [this](const QNetworkCookie& cookie) { jar_->mirrorAdded(cookie); });
    QObject::connect(&cookies, &QWebEngineCookieStore::cookieRemoved, context_.get(),
                     [this](const QNetworkCookie& cookie) { jar_->mirrorRemoved(cookie); });
    // Called after the connections, because cookies already stored are reported through
    // cookieAdded. They arrive later, so a load started right away may find the jar still empty.
    cookies.loadAllCookies();
    // No credentials are ever given: the 401 or 407 answer is delivered.
    // Nothing is connected to authenticationRequired for that reason.
}

ResourceLoader::~ResourceLoader()
{
    // Cuts the store's signals first, as their handlers use jar_.
    context_.reset();
    // Takes the front anew each turn, since finishing a load erases it from loads_.
    while (!loads_.empty()) {
        Load* load = loads_.front().get();
        // Usually emits finished before returning, which frees the Load; `load` is therefore
        // compared below before it is followed.
        load->reply->abort();
        // A reply that had already finished emits nothing on abort.
        if (!loads_.empty() && loads_.front().get() == load)
            finish(*load, 0, std::nullopt, std::nullopt);
    }
    network_.reset();
    psl_free(ownedSuffixes_);
}

void ResourceLoader::load(const QUrl& url, const std::vector<std::vector<QString>>& headers, bool credentials,
                          const QUrl& firstPartyURL, std::uint64_t maxBytes, VXResourceCompletion completion)
{
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        completion(0, std::nullopt, std::nullopt);
        return;
    }
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Automatic handling would use the manager's own jar, which is not jar_. The Cookie header is
    // built by hand below and Set-Cookie is handled in saveCookies, both under the same-site rule.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // Goes in before the entries, so a User-Agent among them replaces it.
    if (!userAgent_.isEmpty())
        request.setHeader(QNetworkRequest::UserAgentHeader, userAgent_);

    // setRawHeader replaces, so a repeated name is joined first.
    std::vector<std::pair<QByteArray, QByteArray>> fields;
    for (const std::vector<QString>& entry : headers) {
        if (entry.size() != 2)
            continue;
        const QByteArray name = entry[0].toUtf8();
        const QByteArray value = entry[1].toUtf8();
        if (!isToken(name) || !isFieldValue(value))
            continue;
        // Referer bypasses the joining below: of several entries, the last one allowed wins.
        if (name.compare("Referer", Qt::CaseInsensitive) == 0) {
            // A secure page's address never goes out over plain HTTP.
            const bool downgrade = QUrl(entry[1]).scheme() == QLatin1String("https") &&
                                   url.scheme() != QLatin1String("https");
            if (!downgrade)
                request.setRawHeader("Referer", value);
            continue;
        }
        // Names match in any case and the first spelling stays: X-Multi: a and x-multi: b go out
        // as X-Multi: a, b.
        const auto same = std::find_if(fields.begin(), fields.end(), [&name](const auto& field) {
            return field.first.compare(name, Qt::CaseInsensitive) == 0;
        });
        if (same == fields.end())
            fields.emplace_back(name, value);
        else
            same->second += ", " + value;
    }
    if (credentials) {
        QByteArray cookieHeader;
        for (const QNetworkCookie& cookie : jar_->cookiesForUrl(url)) {
            if (isRestricted(cookie) && !sameSite(url, firstPartyURL, suffixes_))
                continue;
            cookieHeader += (cookieHeader.isEmpty() ? "" : "; ") + cookie.toRawForm(QNetworkCookie::NameAndValueOnly);
        }
        if (!cookieHeader.isEmpty()) {
            // Cookies are joined with a semicolon: an entry's x=1 and the jar's page=1 become x=1;
            // page=1.
            const auto given = std::find_if(fields.begin(), fields.end(), [](const auto& field) {
                return field.first.compare("Cookie", Qt::CaseInsensitive) == 0;
            });
            if (given == fields.end())
                fields.emplace_back("Cookie", cookieHeader);
            else
                given->second += "; " + cookieHeader;
        }
    }
    for (const auto& [name, value] : fields)
        request.setRawHeader(name, value);

    auto owned = std::make_unique<Load>();
    Load& load = *owned;
    load.url = url;
    load.firstPartyURL = firstPartyURL;
    load.credentials = credentials;
    load.maxBytes = maxBytes;
    load.completion = std::move(completion);
    load.reply = network_->get(request);
    loads_.push_back(std::move(owned));
    QNetworkReply* reply = load.reply;
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [this, &load] { saveCookies(load); });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [this, &load] { received(load); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [this, &load] { finished(load); });
    // A TLS error is not ignored: the reply then fails.
}

void ResourceLoader::saveCookies(Load& load)
{
    // Runs on metaDataChanged, so cookies are kept before a long body ends and even if the load
    // later fails, then again from finished(); the flag keeps them from being saved twice.
    if (load.cookiesSaved || !load.credentials)
        return;
    const QVariant set = load.reply->header(QNetworkRequest::SetCookieHeader);
    if (!set.isValid())
        return;
    load.cookiesSaved = true;
    for (const QNetworkCookie& cookie : set.value<QList<QNetworkCookie>>()) {
        if (isRestricted(cookie) && !sameSite(load.url, load.firstPartyURL, suffixes_))
            continue;
        // The jar gets the cookie at once, so the next load can send it. When the store reports it
        // back through cookieAdded, the same entry is just replaced.
        if (const std::optional<QNetworkCookie> kept = jar_->accept(cookie, load.url))
            cookieStore_.setCookie(*kept, load.url);
    }
}

void ResourceLoader::received(Load& load)
{
    if (load.exceeded)
        return;
    const auto available = static_cast<std::uint64_t>(std::max<qint64>(load.reply->bytesAvailable(), 0));
    // Checked before reading, so `body` never grows past the limit: with 499 allowed, 500 waiting
    // bytes are refused unread.
    if (static_cast<std::uint64_t>(load.body.size()) + available > load.maxBytes) {
        load.exceeded = true;
        load.body.clear();
        // Finishes the load at once; `load` is gone after this.
        load.reply->abort();
        return;
    }
    load.body += load.reply->readAll();
}

void ResourceLoader::finished(Load& load)
{
    // Bytes that came after the last readyRead are still in the reply and count against the same
    // limit.
    if (!load.exceeded) {
        const auto available = static_cast<std::uint64_t>(std::max<qint64>(load.reply->bytesAvailable(), 0));
        if (static_cast<std::uint64_t>(load.body.size()) + available > load.maxBytes)
            load.exceeded = true;
        else
            load.body += load.reply->readAll();
    }
    const QVariant status = load.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (load.exceeded || !status.isValid() || !deliveredWithStatus(load.reply->error())) {
        finish(load, 0, std::nullopt, std::nullopt);
        return;
    }
    saveCookies(load);
    VXResourceHeaders headers;
    for (const auto& [name, value] : load.reply->rawHeaderPairs())
        headers.emplace_back(QString::fromLatin1(name), QString::fromLatin1(value));
    QByteArray body = std::move(load.body);
    finish(load, status.toInt(), std::move(headers), std::move(body));
}

void ResourceLoader::finish(Load& load, int status, std::optional<VXResourceHeaders> headers,
                            std::optional<QByteArray> body)
{
    // The completion is moved out and run last, after the Load has left loads_: it may call load()
    // again, which changes that vector.
    VXResourceCompletion completion = std::move(load.completion);
    QNetworkReply* reply = load.reply;
    // No further signal may reach a handler that refers to the freed Load. The reply is deleted
    // later because this can run inside one of its own signals.
    QObject::disconnect(reply, nullptr, nullptr, nullptr);
    reply->deleteLater();
    std::erase_if(loads_, [&load](const std::unique_ptr<Load>& l) { return l.get() == &load; });
    if (completion)
        completion(status, std::move(headers), std::move(body));
}

}  // namespace tavelin::engine
