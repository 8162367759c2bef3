// The transform on files, for the Node suites and by hand:
//   ts_cli KIND FILE                  the JavaScript on standard output, or the error on standard error (exit 1)
//   ts_cli KIND --root DIR --out OUT FILE...   each FILE under DIR written to OUT with ".js" in place of ".ts"
// KIND is module, classic or detect.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/ts/ts.h"

namespace {

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavelin::ts;
    if (argc < 3) {
        std::cerr << "usage: ts_cli KIND FILE | ts_cli KIND --root DIR --out OUT FILE...\n";
        return 2;
    }
    const auto kind = script_kind_from_text(argv[1]);
    if (!kind) {
        std::cerr << "unknown kind " << argv[1] << "\n";
        return 2;
    }
    if (std::string(argv[2]) != "--root") {
        const std::string source = read_file(argv[2]);
        auto js = transform(source, std::filesystem::path(argv[2]).filename().string(), *kind);
        if (!js) {
            std::cerr << display(js.error()) << "\n";
            return 1;
        }
        std::cout << *js;
        return 0;
    }
    if (argc < 6 || std::string(argv[4]) != "--out") {
        std::cerr << "usage: ts_cli KIND --root DIR --out OUT FILE...\n";
        return 2;
    }
    const std::filesystem::path root = argv[3], out = argv[5];
    int failures = 0;
    for (int i = 6; i < argc; ++i) {
        const std::filesystem::path file = argv[i];
        const auto relative = std::filesystem::relative(file, root);
        auto js = transform(read_file(file), file.filename().string(), *kind);
        if (!js) {
            std::cerr << relative.string() << ": " << display(js.error()) << "\n";
            ++failures;
            continue;
        }
        auto target = out / relative;
        target.replace_extension(".js");
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << *js;
    }
    return failures ? 1 : 0;
}
