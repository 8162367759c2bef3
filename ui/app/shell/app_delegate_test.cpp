/*
 * Checks, over tables of cases, how launch arguments are reduced to the addresses to open and
 * which value turns the mock agent on. Each row puts its name or value in the trace, so a failure
 * inside the loop tells which row broke.
 */
#include "ui/app/shell/app_delegate.h"

#include <gtest/gtest.h>

namespace tavelin::shell {
namespace {

TEST(LaunchArguments, AddressesComeInOrderAndEverythingElseIsIgnored)
{
    const struct {
        const char* name;
        QStringList arguments;
        QStringList urls;
    } cases[] = {
        {"none", {"tavelin"}, {}},
        {"an option word, then https and http",
         {"tavelin", "--new-window", "https://a.example/", "http://b.example/x"},
         {"https://a.example/", "http://b.example/x"}},
        {"data addresses count", {"tavelin", "data:text/html,<p>hi</p>"}, {"data:text/html,<p>hi</p>"}},
        {"other schemes and plain words do not",
         {"tavelin", "file:///etc/hostname", "about:blank", "example.org", "javascript:alert(1)"},
         {}},
        {"the prefix is matched as written", {"tavelin", "HTTP://a.example/", "https:/a.example/"}, {}},
        {"the program's own name never counts", {"https://program.example/"}, {}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(launchURLs(row.arguments), row.urls);
    }
}

TEST(LaunchArguments, OnlyExactlyOneSelectsTheMockAgent)
{
    // A numeric parse would take "1 " and "01" as 1; these rows pin the comparison to the exact
    // text, with null for a value that is not set.
    const struct {
        const char* value;
        bool mock;
    } cases[] = {
        {nullptr, false}, {"", false},   {"0", false},  {"yes", false},
        {"true", false},  {"1 ", false}, {"01", false}, {"1", true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        EXPECT_EQ(isMockAgentMode(row.value), row.mock);
    }
}

}  // namespace
}  // namespace tavelin::shell
