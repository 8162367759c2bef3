#include "ui/app/tabs/favicon_loader.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

#include "core/base/url.h"
#include "ui/app/common/main_thread.h"

namespace tavelin::tabs {

namespace {

// What the network layer reads ahead of us; with it the body held at any
// time stays within the limit and this much.
constexpr qint64 readAhead = 64 * 1024;

// The address to fetch, in its parsed form, for http and https only.
std::optional<QUrl> fetchable(const QString& url)
{
    const base::Result<base::Url> parsed = base::parse_url(url.toStdString());
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return std::nullopt;
    return QUrl::fromEncoded(QByteArray::fromStdString(parsed->href()), QUrl::StrictMode);
}

// Errors of a connection that could not be made or that dropped. Qt may give
// one connection's error to the requests then waiting for a connection to the
// same host as well, so a request failed this way may never have been sent.
bool droppedConnection(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        return true;
    default:
        return false;
    }
}

}  // namespace

FaviconLoader::FaviconLoader(std::chrono::milliseconds deadline) : deadline_(deadline)
{
    common::checkMainThread("FaviconLoader");
}

FaviconLoader::~FaviconLoader()
{
    for (const Load& load : std::as_const(loading_))
        QObject::disconnect(load.reply, nullptr, &replies_, nullptr);
}

void FaviconLoader::load(const QString& url)
{
    common::checkMainThread("FaviconLoader::load");
    if (url.isEmpty() || favicons_.contains(url) || loading_.contains(url) || failed_.contains(url))
        return;
    const std::optional<QUrl> address = fetchable(url);
    if (!address || !address->isValid())
        return;
    Load& load = loading_.insert(url, Load{.address = *address, .deadline = QDeadlineTimer(deadline_)}).value();
    send(url, load);
}

void FaviconLoader::send(const QString& url, Load& load)
{
    QNetworkReply* reply = network_.get(QNetworkRequest(load.address));
    reply->setReadBufferSize(readAhead);
    load.reply = reply;
    // A reply's timer goes with it; a second try's runs to the same deadline.
    auto* timer = new QTimer(reply);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, &replies_, [this, url] { fail(url); });
    QObject::connect(reply, &QNetworkReply::readyRead, &replies_, [this, url] { receive(url); });
    QObject::connect(reply, &QNetworkReply::finished, &replies_, [this, url] { complete(url); });
    timer->start(std::chrono::ceil<std::chrono::milliseconds>(load.deadline.remainingTimeAsDuration()));
}

std::optional<QImage> FaviconLoader::favicon(const QString& url) const
{
    const auto found = favicons_.constFind(url);
    if (found == favicons_.cend())
        return std::nullopt;
    return *found;
}

void FaviconLoader::receive(const QString& url)
{
    const auto found = loading_.find(url);
    if (found == loading_.end())
        return;
    found->body += found->reply->readAll();
    if (found->body.size() > bodyLimit)
        fail(url);
}

void FaviconLoader::complete(const QString& url)
{
    // The last bytes pass the same limit as the rest.
    receive(url);
    const auto found = loading_.find(url);
    if (found == loading_.end())
        return;
    QNetworkReply* reply = found->reply;
    reply->deleteLater();
    if (!found->retried && found->body.isEmpty() && droppedConnection(reply->error())) {
        found->retried = true;
        send(url, *found);
        return;
    }
    const QByteArray body = std::move(found->body);
    loading_.erase(found);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt may take a connection closed mid-body for the end of the body.
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    const bool whole = !announced.isValid() || announced.toLongLong() == body.size();
    QImage image;
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299 && whole)
        image = QImage::fromData(body);
    if (image.isNull()) {
        failed_.insert(url);
        return;
    }
    favicons_.insert(url, image);
    if (onLoaded)
        onLoaded(url);
}

void FaviconLoader::fail(const QString& url)
{
    const auto found = loading_.find(url);
    if (found == loading_.end())
        return;
    QNetworkReply* reply = found->reply;
    loading_.erase(found);
    failed_.insert(url);
    QObject::disconnect(reply, nullptr, &replies_, nullptr);
    reply->abort();
    reply->deleteLater();
}

}  // namespace tavelin::tabs
