/*
 * Checks the tool catalogue against a golden file and against its own promises: unique names, byte
 * order, exact lookup, shared schemas and one build per process. Several tests compare addresses
 * rather than contents, since equal copies would hide a second build or a lost share.
 */
#include "core/mcp/catalogue.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavelin::mcp {
namespace {

std::vector<std::string> names_of(const std::vector<const ToolEntry*>& entries)
{
    std::vector<std::string> names;
    for (const ToolEntry* entry : entries)
        names.push_back(entry->name);
    return names;
}

TEST(ToolCatalogue, ListMatchesTheGoldenFileAsJsonValues)
{
    // The macro supplies the source directory, so the test does not depend on the directory it is
    // run from.
    const std::string path = std::string(TAVELIN_SOURCE_DIR) + "/core/mcp/testdata/tools_list.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << path;
    std::stringstream text;
    text << file.rdbuf();
    const auto golden = nlohmann::json::parse(text.str());

    // Plain json keeps object members sorted, so member order cannot make
    // the comparison fail; array order still counts.
    const auto generated = nlohmann::json::parse(tool_list_json().dump());
    ASSERT_TRUE(generated.is_array());
    // Indexing a const json array past its end is undefined, so a size mismatch has to stop the
    // test before the loop.
    ASSERT_EQ(generated.size(), golden.size());
    for (std::size_t i = 0; i < golden.size(); ++i) {
        // Puts the tool's name into a failure message, or "?" when the golden object has none.
        SCOPED_TRACE(golden[i].value("name", "?"));
        EXPECT_EQ(generated[i], golden[i]) << generated[i].dump(2);
    }
}

TEST(ToolCatalogue, EachEntryIsFoundByItsOwnName)
{
    for (const auto& entry : tool_catalogue()) {
        SCOPED_TRACE(entry.name);
        // Comparing addresses also catches a repeated name: the lookup would return the first of
        // the two, and the check would fail at the second.
        EXPECT_EQ(find_tool(entry.name), &entry);
        EXPECT_FALSE(entry.description.empty());
        EXPECT_NE(entry.input_schema, nullptr);
    }
}

TEST(ToolCatalogue, ListIsInByteOrderOfNames)
{
    std::vector<std::string> expected;
    for (const auto& entry : tool_catalogue())
        expected.push_back(entry.name);
    std::sort(expected.begin(), expected.end());
    // A set drops repeats, so the sizes differ when a name occurs twice. The order comparison
    // alone would pass, as both sides would hold the repeat.
    EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()).size(), expected.size()) << "a name twice";
    EXPECT_EQ(names_of(tools_sorted_by_name()), expected);

    std::vector<std::string> listed;
    for (const auto& tool : tool_list_json())
        listed.push_back(tool.at("name").get<std::string>());
    EXPECT_EQ(listed, expected);
}

TEST(ToolCatalogue, ToolsOfOneRecordShareOneSchemaObject)
{
    const auto* close = find_tool("tab_close");
    ASSERT_NE(close, nullptr);
    // With tab_close these five names make up the six tools that take just a tab.
    for (const char* name : {"tab_focus", "go_back", "go_forward", "snapshot", "screenshot"}) {
        SCOPED_TRACE(name);
        const auto* entry = find_tool(name);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->input_schema.get(), close->input_schema.get());
    }

    // Every other tool has a schema of its own.
    std::set<const nlohmann::ordered_json*> schemas;
    for (const auto& entry : tool_catalogue())
        schemas.insert(entry.input_schema.get());
    // Six entries share one pointer and so count once: 17 entries give 17 - 5 = 12 distinct
    // schemas.
    EXPECT_EQ(schemas.size(), tool_catalogue().size() - 5);

    // The catalogue is built once, not per call.
    EXPECT_EQ(&tool_catalogue(), &tool_catalogue());
}

TEST(ToolCatalogue, FindToolMatchesNamesExactly)
{
    const auto* login = find_tool("login");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->name, "login");
    // Near misses of real names: wrong case, a trailing blank, nothing at all, and a mere prefix
    // of tabs_list.
    for (std::string_view name : {"Login", "login ", "", "tabs"}) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(find_tool(name), nullptr);
    }
}

TEST(ToolCatalogue, MultiLineFieldDescriptionsKeepTheirLineFeed)
{
    const struct {
        std::string_view tool;
        std::string_view key;
        std::string_view second_line_starts;
    } cases[] = {
        {"press_key", "key", "Enter usually submits"},
        {"login", "choice", "call reported."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool));
        const auto* entry = find_tool(c.tool);
        ASSERT_NE(entry, nullptr);
        // A missing key makes at() throw, which GoogleTest reports as a failure of this test.
        const auto text =
            entry->input_schema->at("properties").at(std::string(c.key)).at("description").get<std::string>();
        const auto feed = text.find('\n');
        ASSERT_NE(feed, std::string::npos) << text;
        // Together with the check above, this demands exactly one line feed in the description.
        EXPECT_EQ(text.find('\n', feed + 1), std::string::npos) << text;
        EXPECT_EQ(text.substr(feed + 1, c.second_line_starts.size()), c.second_line_starts);
    }
}

}  // namespace
}  // namespace tavelin::mcp
