// Runs a fuzz target once on each file of its corpus, without the fuzzing
// engine, so past findings stay fixed in the ordinary test build.
//
//   fuzz_<target>_replay DIR_OR_FILE...

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::filesystem::path> inputs_of(const std::filesystem::path& argument)
{
    std::vector<std::filesystem::path> files;
    if (std::filesystem::is_directory(argument)) {
        for (const auto& entry : std::filesystem::directory_iterator(argument))
            if (entry.is_regular_file())
                files.push_back(entry.path());
    } else {
        files.push_back(argument);
    }
    return files;
}

}  // namespace

int main(int argc, char** argv)
{
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::filesystem::exists(argv[i])) {
            std::fprintf(stderr, "replay: %s does not exist\n", argv[i]);
            return 2;
        }
        for (const auto& file : inputs_of(argv[i])) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // A copy of exactly the input's size, so that reading past its end
            // is an overflow the sanitizer sees.
            const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
            const auto* first = data.empty() ? nullptr : data.data();
            std::fprintf(stderr, "replay: %s\n", file.filename().c_str());
            LLVMFuzzerTestOneInput(first, data.size());
            ++replayed;
        }
    }
    if (replayed == 0) {
        std::fprintf(stderr, "replay: no input files\n");
        return 2;
    }
    std::fprintf(stderr, "replay: %zu inputs, all passed\n", replayed);
    return 0;
}
