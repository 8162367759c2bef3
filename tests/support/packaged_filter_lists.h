#pragma once
// The real filter lists Debian packages, as scripts/install-deps unpacks them
// into tests/filter-lists, for tests and benchmarks of the filter engine.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/adblock/engine.h"
#include "tests/support/test_dirs.h"

namespace tavelin::test {

inline std::filesystem::path packaged_filter_assets()
{
    return std::filesystem::path(TAVELIN_SOURCE_DIR) /
           "tests/filter-lists/root/usr/share/chromium/extensions/ublock-origin/assets";
}

inline std::string read_whole_file(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The five lists under the updater's names, then (unless left out) the host
// list as "||host^" rules, named "ostrevan".
inline std::vector<adblock::FilterList> packaged_filter_lists(bool with_hosts = true)
{
    const std::filesystem::path assets = packaged_filter_assets();
    std::vector<adblock::FilterList> lists{
        {"easylist", read_whole_file(assets / "thirdparties/easylist/easylist.txt")},
        {"easyprivacy", read_whole_file(assets / "thirdparties/easylist/easyprivacy.txt")},
        {"ublock-badware", read_whole_file(assets / "ublock/badware.min.txt")},
        {"ublock-filters", read_whole_file(assets / "ublock/filters.min.txt")},
        {"ublock-privacy", read_whole_file(assets / "ublock/privacy.min.txt")},
    };
    if (!with_hosts)
        return lists;
    std::string hosts;
    std::istringstream lines(read_whole_file(assets / "thirdparties/urlhaus-filter/urlhaus-filter-online.txt"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '!' && line.find('/') == std::string::npos)
            hosts += "||" + line + "^\n";
    lists.push_back({"ostrevan", hosts});
    return lists;
}

}  // namespace tavelin::test
