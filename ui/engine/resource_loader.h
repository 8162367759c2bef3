#pragma once
// The resource loader behind VXBrowserView::loadResource: one GET outside
// any page, with the profile's cookies when asked, no redirect followed and
// a byte limit on the body. Internal to ui/engine.
//
// It is not the engine's own network stack: it runs on a QNetworkAccessManager
// of its own, with no cache, Qt's TLS against the system's certificate
// authorities and Qt's application proxy. Its requests pass neither the
// request-block hook nor the engine's cache; the page request that asked for
// it already passed the hook. The cookies are a jar mirrored from the
// profile's cookie store, and cookies an answer sets go back into that store.
//
// Threads: main thread only; every completion runs there.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QObject>
#include <QString>
#include <QUrl>

#include "ui/engine/resource_load.h"

class QNetworkAccessManager;
class QNetworkReply;
class QWebEngineCookieStore;

typedef struct psl_ctx_st psl_ctx_t;

namespace tavelin::engine {

class MirroredCookieJar;

// Whether `a` and `b` are the same site: the same scheme and the same
// registrable domain (the same host for addresses and hosts without one).
bool sameSite(const QUrl& a, const QUrl& b, const psl_ctx_t* suffixes);

class ResourceLoader {
public:
    // Mirrors `cookies`, which must outlive the loader.
    ResourceLoader(QWebEngineCookieStore& cookies, QString userAgent);
    // Every load still running is aborted first, each completing once with
    // (0, nullopt, nullopt).
    ~ResourceLoader();

    ResourceLoader(const ResourceLoader&) = delete;
    ResourceLoader& operator=(const ResourceLoader&) = delete;

    // Loads `url` as VXBrowserView::loadResource says; anything but http or
    // https fails at once. The profile's store does not say which cookies
    // are SameSite=None, so a cross-site load sends none. The request
    // carries the profile's user agent unless an entry gives one.
    // `completion` runs once, on the main thread; later, but for a URL that
    // is not http or https.
    void load(const QUrl& url, const std::vector<std::vector<QString>>& headers, bool credentials,
              const QUrl& firstPartyURL, std::uint64_t maxBytes, VXResourceCompletion completion);

private:
    struct Load;

    void received(Load& load);
    void finished(Load& load);
    void saveCookies(Load& load);

    void finish(Load& load, int status, std::optional<VXResourceHeaders> headers, std::optional<QByteArray> body);

    QWebEngineCookieStore& cookieStore_;
    QString userAgent_;
    psl_ctx_t* ownedSuffixes_ = nullptr;
    const psl_ctx_t* suffixes_ = nullptr;
    std::unique_ptr<MirroredCookieJar> jar_;
    std::unique_ptr<QObject> context_;  // holds the connections to the store
    std::unique_ptr<QNetworkAccessManager> network_;
    std::vector<std::unique_ptr<Load>> loads_;
};

}  // namespace tavelin::engine
