// The favicon loader against the loopback fixture server.

#include "ui/app/tabs/favicon_loader.h"

#include <QBuffer>
#include <QTest>

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"

namespace tavelin::tabs {
namespace {

// By their full names: in a unity batch, tavelin::tabs::test may be declared.
using tavelin::test::FixtureRequest;
using tavelin::test::FixtureResponse;
using tavelin::test::FixtureServer;

constexpr int waitMs = 30'000;

std::string pngBytes()
{
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

FixtureResponse png(std::string body = pngBytes())
{
    return FixtureResponse{.status = 200, .content_type = "image/png", .body = std::move(body)};
}

class FaviconLoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = FixtureServer::start();
        ASSERT_TRUE(started) << started.error().message;
        server = std::move(*started);
    }

    QString url(std::string_view path) const { return QString::fromStdString(server->url(path)); }

    std::size_t requestsFor(std::string_view path) const
    {
        std::size_t count = 0;
        for (const FixtureRequest& request : server->requests())
            count += request.path == path;
        return count;
    }

    // Waits until `url` is no longer loading, then asks for it again.
    void settleAndAskAgain(FaviconLoader& loader, const QString& url)
    {
        ASSERT_TRUE(QTest::qWaitFor([&] { return !loader.isLoading(url); }, waitMs));
        loader.load(url);
        EXPECT_FALSE(loader.isLoading(url));
    }

    std::unique_ptr<FixtureServer> server;
};

TEST_F(FaviconLoaderTest, TwoWaitersMakeOneRequestAndAreToldOnce)
{
    server->route("/icon.png", png());
    FaviconLoader loader;
    std::vector<QString> loaded;
    loader.onLoaded = [&](const QString& url) { loaded.push_back(url); };
    const QString icon = url("/icon.png");
    loader.load(icon);
    loader.load(icon);
    EXPECT_TRUE(loader.isLoading(icon));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !loaded.empty(); }, waitMs));
    EXPECT_EQ(loaded, std::vector<QString>{icon});
    const std::optional<QImage> favicon = loader.favicon(icon);
    ASSERT_TRUE(favicon);
    EXPECT_EQ(favicon->size(), QSize(16, 16));
    EXPECT_EQ(favicon->pixelColor(8, 8), QColor(Qt::red));

    loader.load(icon);
    EXPECT_FALSE(loader.isLoading(icon));
    EXPECT_EQ(requestsFor("/icon.png"), 1u);
    EXPECT_EQ(loaded.size(), 1u);
}

TEST_F(FaviconLoaderTest, FailedLoadsAreRememberedAndNeverAskedAgain)
{
    std::string padded = pngBytes() + std::string(2 * FaviconLoader::bodyLimit, 'x');
    // The padding alone would not stop the image from decoding: only the
    // size limit fails it.
    ASSERT_FALSE(QImage::fromData(QByteArray::fromStdString(padded)).isNull());
    FixtureResponse endless = png(std::move(padded));
    endless.slice_bytes = 16 * 1024;
    endless.slice_interval = std::chrono::milliseconds(2);
    // The part that arrives decodes: only the broken-off transfer fails it.
    FixtureResponse broken = png(pngBytes() + std::string(4096, 'x'));
    broken.close_after_bytes = pngBytes().size() + 8;

    server->route("/missing.png", FixtureResponse{.status = 404, .content_type = "image/png", .body = pngBytes()});
    server->route("/page.html", FixtureResponse{.status = 200, .body = "<p>no image</p>"});
    server->route("/endless.png", std::move(endless));
    server->route("/broken.png", std::move(broken));
    FixtureResponse dropped = png();
    dropped.close_after_bytes = 0;
    server->route("/dropped.png", std::move(dropped));
    server->redirect("/moved.png", "/missing.png");
    // Qt itself sends a request once more when it sees the connection close
    // before it read the answer, as it may for the answers broken off here.
    struct Case {
        const char* path;
        std::size_t fewestRequests;
        std::size_t mostRequests;
    } const cases[] = {
        {"/missing.png", 2, 2},  // once itself, once through the redirect
        {"/page.html", 1, 1},   {"/endless.png", 1, 1}, {"/moved.png", 1, 1},
        {"/broken.png", 1, 2},  {"/dropped.png", 2, 4},  // nothing of it arrived: tried once more
    };
    FaviconLoader loader;
    int loaded = 0;
    loader.onLoaded = [&](const QString&) { ++loaded; };
    // One at a time: a connection that drops fails the requests waiting
    // beside it, which are then sent again (tested below).
    for (const Case& c : cases) {
        loader.load(url(c.path));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !loader.isLoading(url(c.path)); }, waitMs));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        settleAndAskAgain(loader, url(c.path));
        EXPECT_TRUE(loader.hasFailed(url(c.path)));
        EXPECT_FALSE(loader.favicon(url(c.path)));
        EXPECT_GE(requestsFor(c.path), c.fewestRequests);
        EXPECT_LE(requestsFor(c.path), c.mostRequests);
    }
    EXPECT_EQ(loaded, 0);
}

TEST_F(FaviconLoaderTest, ARequestFailedUnsentByAnotherDroppedConnectionIsSentAgain)
{
    // Qt keeps six connections to a host and, when one drops, now and then
    // fails the requests still waiting for one with the same error, unsent.
    // Five connections are held for the whole test; on the sixth, an answer
    // that breaks off while another load waits, round after round.
    constexpr std::size_t rounds = 20;
    FixtureResponse held = png();
    held.delay = std::chrono::minutes(5);
    server->route("/held.png", std::move(held));
    FixtureResponse dropped = png();
    dropped.close_after_bytes = 8;
    server->route("/dropped.png", std::move(dropped));
    server->route("/icon.png", png());
    FaviconLoader loader;
    std::size_t loaded = 0;
    loader.onLoaded = [&](const QString&) { ++loaded; };
    for (int i = 0; i < 5; ++i)
        loader.load(url("/held.png?" + std::to_string(i)));
    for (std::size_t round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        const QString droppedURL = url("/dropped.png?" + std::to_string(round));
        const QString icon = url("/icon.png?" + std::to_string(round));
        loader.load(droppedURL);
        loader.load(icon);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !loader.isLoading(droppedURL) && !loader.isLoading(icon); }, waitMs));
        EXPECT_TRUE(loader.hasFailed(droppedURL));
        EXPECT_TRUE(loader.favicon(icon));
    }
    EXPECT_EQ(loaded, rounds);
    EXPECT_EQ(requestsFor("/icon.png"), rounds);
}

TEST_F(FaviconLoaderTest, AnAnswerNotWholeByTheDeadlineFails)
{
    // A valid icon, trickled out far slower than the deadline allows.
    FixtureResponse slow = png();
    slow.slice_bytes = 8;
    slow.slice_interval = std::chrono::milliseconds(300);
    server->route("/slow.png", std::move(slow));
    FaviconLoader loader(std::chrono::milliseconds(200));
    const QString slowURL = url("/slow.png");
    loader.load(slowURL);
    settleAndAskAgain(loader, slowURL);
    EXPECT_TRUE(loader.hasFailed(slowURL));
    EXPECT_EQ(requestsFor("/slow.png"), 1u);
}

TEST_F(FaviconLoaderTest, OnlyHttpAndHttpsAreFetched)
{
    server->route("/icon.png", png());
    const QString icon = url("/icon.png");
    const QString cases[] = {
        QStringLiteral("data:image/png;base64,iVBORw0KGgo="),
        QStringLiteral("ftp://127.0.0.1/icon.png"),
        QStringLiteral("file:///usr/share/icons/hicolor/16x16/apps/icon.png"),
        QStringLiteral("javascript:alert(1)"),
        QStringLiteral("/icon.png"),
        QStringLiteral("http://"),
        QString(),
    };
    FaviconLoader loader;
    for (const QString& url : cases) {
        SCOPED_TRACE(url.toStdString());
        loader.load(url);
        EXPECT_FALSE(loader.isLoading(url));
        EXPECT_FALSE(loader.hasFailed(url));
    }
    // The scheme is read without regard to case.
    QString shouting = icon;
    shouting.replace(0, 4, QStringLiteral("HTTP"));
    int loaded = 0;
    loader.onLoaded = [&](const QString& url) {
        EXPECT_EQ(url, shouting);
        ++loaded;
    };
    loader.load(shouting);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded == 1; }, waitMs));
    EXPECT_TRUE(loader.favicon(shouting));
    EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(FaviconLoaderTest, ALoaderGoneWithLoadsRunningTellsNobody)
{
    FixtureResponse slow = png();
    slow.delay = std::chrono::milliseconds(200);
    server->route("/late.png", std::move(slow));
    int loaded = 0;
    {
        FaviconLoader loader;
        loader.onLoaded = [&](const QString&) { ++loaded; };
        loader.load(url("/late.png"));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !server->requests().empty(); }, waitMs));
    }
    QTest::qWait(0);
    EXPECT_EQ(loaded, 0);
}

}  // namespace
}  // namespace tavelin::tabs
