#include "ui/engine/browser_view.h"

#include <gtest/gtest.h>

#include "tests/support/fixture_server.h"
#include "ui/engine/engine_test_support.h"

namespace tavelin::engine::test {
namespace {

using tavelin::test::FixtureServer;

class BrowserViewTest : public EngineTest {};

TEST_F(BrowserViewTest, ChannelEvaluatesInTheLoadedPage)
{
    ENGINE_TEST_IN_CHILD();
    auto server = FixtureServer::start(TAVELIN_SOURCE_DIR "/tests/support/pages");
    ASSERT_TRUE(server);
    RecordingDelegate delegate;
    VXBrowserView& view = openView(QString::fromStdString((*server)->url("/a.html")), &delegate);
    waitForLoad(view, delegate);
    EXPECT_EQ(evaluate(view, "1+1"), "2");
    EXPECT_EQ(evaluate(view, "document.title"), "\"Page A\"");
}

}  // namespace
}  // namespace tavelin::engine::test
