// The filled-credential guard's field collector against a real headless
// Chromium: fills are recorded as the sign-in tool records them, and the
// snapshot and screenshot tools show what an agent would see.

#include "core/mcp/credential_guard.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/mcp/service.h"
#include "tests/support/chromium_tool_test.h"

namespace tavelin::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view screenshot_refusal =
    "This page holds credentials tavelin filled, so taking a screenshot is off. Submit the sign-in form or "
    "navigate away first.";

class CredentialGuardChromiumTest : public test::ChromiumToolTest {
protected:
    CredentialGuardChromiumTest() : ChromiumToolTest("guard", "guard-test") {}

    // One tab for the whole test, so that its record outlives each page.
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(ChromiumToolTest::SetUp());
        types::OpenTabOptions options;
        options.focus = true;
        auto tab_id = browser->open_tab("about:blank", options);
        ASSERT_TRUE(tab_id) << tab_id.error().display();
        tab = *tab_id;
    }

    std::string loader_id()
    {
        auto tree = browser->cdp(tab, "Page.getFrameTree", "{}");
        EXPECT_TRUE(tree) << tree.error().display();
        return tree ? json::parse(*tree)["frameTree"]["frame"]["loaderId"].get<std::string>() : std::string();
    }

    // Records a sign-in on the current page as the sign-in tool does: the
    // inputs it filled, then their form, then the document.
    void record_sign_in(const std::vector<std::string>& filled, const std::string& form)
    {
        for (const std::string& selector : filled)
            service->remember_filled(tab, element(selector));
        service->remember_filled(tab, element(form));
        service->remember_sign_in_document(tab, loader_id());
    }

    CredentialScan scan()
    {
        WorldCache cache;
        return runtime->block_on(scan_credentials(*service, tab, cache));
    }

    static bool is_image(const ToolResult& result)
    {
        return !result.is_error && result.content.size() == 1 && result.content[0].kind == ContentItem::Kind::image &&
               !result.content[0].data_base64.empty();
    }

    // Returns the outline's line of the `role` named `name`, or "" when there is none.
    static std::string line_of(const std::string& outline, const std::string& role, const std::string& name)
    {
        const std::string start = "- " + role + " \"" + name + "\"";
        std::istringstream lines(outline);
        for (std::string line; std::getline(lines, line);)
            if (line.find(start) != std::string::npos)
                return line;
        return {};
    }
};

TEST_F(CredentialGuardChromiumTest, ASignInDocumentHidesEveryTextFieldAndEveryInputOfTheFilledForm)
{
    ASSERT_NO_FATAL_FAILURE(load("/signin.html"));
    record_sign_in({"#email", "#password"}, "#login");
    ASSERT_EQ(evaluate("document.getElementById('email').value = 'ada@example.com';"
                       "document.getElementById('password').value = 'hunter2-secret';"
                       "document.getElementById('nickname').value = 'Nick';"
                       "document.getElementById('remember').checked = true;"
                       "document.getElementById('newsletter').checked = true"),
              json(true));

    // The filled inputs in record order, the rest of their form, then the
    // document's other text fields; the unrelated checkbox is not listed.
    EXPECT_EQ(scan(), CredentialScan::Fields({element("#email"), element("#password"), element("#remember"),
                                              element("#token"), element("#nickname")},
                                             true));

    ToolResult result = call("snapshot");
    ASSERT_FALSE(result.is_error) << text_of(result);
    const std::string outline = text_of(result);
    const std::pair<const char*, const char*> hidden[] = {
        {"textbox", "Email"}, {"textbox", "Password"}, {"checkbox", "Remember me"}, {"textbox", "Nickname"}};
    for (const auto& [role, name] : hidden) {
        SCOPED_TRACE(name);
        EXPECT_NE(line_of(outline, role, name).find(" value=<redacted> [ref=e"), std::string::npos) << outline;
    }
    const std::string newsletter = line_of(outline, "checkbox", "Newsletter");
    EXPECT_FALSE(newsletter.empty()) << outline;
    EXPECT_EQ(newsletter.find("<redacted>"), std::string::npos) << outline;
    for (const char* value : {"ada@example.com", "hunter2", "Nick\""})
        EXPECT_EQ(outline.find(value), std::string::npos) << value << " in\n" << outline;
}

TEST_F(CredentialGuardChromiumTest, AFilledInputStillInThePageRefusesAScreenshotEvenWhenCleared)
{
    ASSERT_NO_FATAL_FAILURE(load("/signin.html"));
    // Only the input is recorded, so nothing but its presence can hold.
    service->remember_filled(tab, element("#password"));
    ASSERT_EQ(evaluate("document.getElementById('password').value"), json(""));

    ToolResult refused = call("screenshot");
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(text_of(refused), screenshot_refusal);

    // Taken out of the page, it can show nothing.
    evaluate("document.getElementById('password').remove()");
    ToolResult taken = call("screenshot");
    EXPECT_TRUE(is_image(taken)) << text_of(taken);
}

TEST_F(CredentialGuardChromiumTest, ScreenshotsWorkAgainOnAPageWithoutPasswordInputs)
{
    ASSERT_NO_FATAL_FAILURE(load("/signin.html"));
    record_sign_in({"#email", "#password"}, "#login");
    evaluate("document.getElementById('password').value = 'hunter2-secret'");
    EXPECT_EQ(text_of(call("screenshot")), screenshot_refusal);

    // DevTools reports the recorded nodes gone, and the new document is no
    // sign-in document, so its filled text field is not listed.
    ASSERT_NO_FATAL_FAILURE(load("/plain.html"));
    EXPECT_EQ(scan(), CredentialScan::Fields({}, false));
    ToolResult taken = call("screenshot");
    EXPECT_TRUE(is_image(taken)) << text_of(taken);
}

TEST_F(CredentialGuardChromiumTest, APasswordTheUserTypesOnALaterPageIsHidden)
{
    ASSERT_NO_FATAL_FAILURE(load("/signin.html"));
    record_sign_in({"#email", "#password"}, "#login");
    ASSERT_NO_FATAL_FAILURE(load("/account.html"));
    ToolResult empty = call("screenshot");
    EXPECT_TRUE(is_image(empty)) << text_of(empty) << " " << empty.content.size();

    evaluate("document.getElementById('new-password').value = 'typed-by-user'");
    EXPECT_EQ(scan(), CredentialScan::Fields({element("#new-password")}, true));
    ToolResult refused = call("screenshot");
    EXPECT_EQ(text_of(refused), screenshot_refusal);
    ToolResult outline = call("snapshot");
    ASSERT_FALSE(outline.is_error) << text_of(outline);
    EXPECT_NE(line_of(text_of(outline), "textbox", "New password").find(" value=<redacted>"), std::string::npos)
        << text_of(outline);
}

TEST_F(CredentialGuardChromiumTest, InputsInFramesAndShadowTreesAreNotSearched)
{
    ASSERT_NO_FATAL_FAILURE(load("/later.html"));
    ASSERT_TRUE(wait_until("document.getElementById('frame').contentDocument?.readyState === 'complete'"));
    ASSERT_EQ(evaluate("document.getElementById('host').shadowRoot.getElementById('shadowed').value"),
              json("shadow-secret"));
    service->remember_sign_in_document(tab, loader_id());

    // The document's own search field is found; the framed and shadowed
    // password inputs, both filled, are not.
    EXPECT_EQ(scan(), CredentialScan::Fields({element("#search")}, true));
    evaluate("document.getElementById('search').value = ''");
    EXPECT_EQ(scan(), CredentialScan::Fields({element("#search")}, false));
}

}  // namespace
}  // namespace tavelin::mcp
