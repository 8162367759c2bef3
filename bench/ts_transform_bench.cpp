// The TypeScript transform with its inline map, on one core: over zod's whole
// src/ (332 files), rxjs's src/ (251 files) and one generated 2 MiB file, in
// lines per second,
// with the time split into the parse with its checks, the rewrite with the
// map's mappings, and the map's trailer; the peak RSS; and, in the same run,
// the peers timed by bench/ts_peers.mjs on the same two inputs.

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/ts/edits.h"
#include "core/ts/parser.h"
#include "core/ts/scanner.h"
#include "core/ts/ts.h"

namespace {

using namespace tavelin::ts;

// Must stay above the two paths below, which are built from it: globals in one source file are
// initialised in order.
const std::filesystem::path packages = std::filesystem::path(TAVELIN_SOURCE_DIR) / "tests/ts/node_modules";
const std::filesystem::path zod_src = packages / "zod/src";
const std::filesystem::path rxjs_src = packages / "rxjs/src";

struct File {
    std::string name;
    std::string text;
};

// Counts newlines plus one, so an empty text has 1 line and "a\nb\n" has 3.
std::size_t lines_of(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::vector<File> ts_files(const std::filesystem::path& dir)
{
    std::vector<File> all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Compares the last extension only, so .d.ts and .test.ts files are taken too, while .tsx
        // and .mts are not.
        if (entry.path().extension() != ".ts")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // Keeps the bare file name without its folder; it is the name later handed to the
        // transform and the map.
        all.push_back({entry.path().filename().string(), text.str()});
    }
    return all;
}

// The files are read on the first call and kept, and that call comes before the timed loop, so
// disk reads stay out of the measured time.
const std::vector<File>& zod_files()
{
    static const std::vector<File> files = ts_files(zod_src);
    return files;
}

const std::vector<File>& rxjs_files()
{
    static const std::vector<File> files = ts_files(rxjs_src);
    return files;
}

// About 2 MiB of everyday TypeScript: classes, enums, generics, arrows, imports.
const std::vector<File>& generated_file()
{
    static const std::vector<File> files = [] {
        std::string text = "import { helper, type Options } from \"./helper.js\";\n";
        // The size is tested between rounds, so the text ends after a whole set of declarations, a
        // little over 2 MiB. The number in each name keeps the declarations of one module from
        // clashing.
        for (int i = 0; text.size() < 2 * 1024 * 1024; ++i) {
            const std::string n = std::to_string(i);
            text += "export interface Shape" + n +
                    "<T extends object = {}> {\n  id: number;\n  name?: string;\n  extra: T;\n}\n";
            // The shift runs from 0 to 7 and starts over: round 10 writes Kind10 with A = 1 << 2.
            text += "export enum Kind" + n + " { A = 1 << " + std::to_string(i % 8) + ", B, C = \"c" + n + "\" }\n";
            text += "export class Item" + n + "<T> extends Base implements Shape" + n +
                    "<{}> {\n"
                    "  private readonly cache = new Map<string, T>();\n"
                    "  constructor(public id: number, protected extra: {} = {}) { super(); }\n"
                    "  get(key: string): T | undefined { return this.cache.get(key) as T | undefined; }\n"
                    "  set = (key: string, value: T): this => { this.cache.set(key, value); return this; };\n"
                    "}\n";
            text += "export const make" + n + " = <T,>(x: T, opts?: Options): Item" + n + "<T> => helper(new Item" + n +
                    "<T>(" + n + "), x, opts!) satisfies object;\n";
        }
        return std::vector<File>{{"generated.ts", text}};
    }();
    return files;
}

void transform_files(benchmark::State& state, const std::vector<File>& files)
{
    std::size_t lines = 0, bytes = 0;
    // Totals for one pass over the files, which is what one iteration of the timed loop does.
    for (const File& f : files) {
        lines += lines_of(f.text);
        bytes += f.text.size();
    }
    for (auto _ : state) {
        for (const File& f : files) {
            auto js = transform(f.text, f.name, ScriptKind::module);
            if (!js)
                state.SkipWithError(display(js.error()).c_str());
            // Keeps the compiler from dropping a result that nothing else reads.
            benchmark::DoNotOptimize(js);
        }
    }
    // This flag multiplies the lines of one pass by the iterations and divides by the time: 1000
    // lines over 50 iterations in 2 seconds give 25,000 a second.
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());

    // Three more passes, timed by step, the last one counted: each hands its
    // buffers to the next, as transform() does from call to call.
    using clock = std::chrono::steady_clock;
    double parse = 0, rewrite = 0, trailer = 0;
    std::vector<std::uint32_t> starts_room;
    detail::Edits edits_room;
    std::string mappings_room;
    for (int pass = 0; pass < 3; ++pass) {
        // Cleared at the start of each pass, so only the third one counts, when the buffers have
        // already grown in the first two.
        parse = rewrite = trailer = 0;
        for (const File& f : files) {
            const auto t0 = clock::now();
            // The scanner takes over the buffer of token starts here. write_output still reads
            // them, so they are taken back only after the last time stamp, as are the edits and
            // the mappings.
            detail::Scanner scanner(f.text, std::move(starts_room));
            auto parsed = detail::parse(scanner, ScriptKind::module, std::move(edits_room));
            const auto t1 = clock::now();
            auto output = detail::write_output(f.text, parsed.edits, scanner.token_starts(), std::move(mappings_room));
            const auto t2 = clock::now();
            detail::append_map_trailer(output.code, f.name, f.text, output.mappings);
            benchmark::DoNotOptimize(output.code);
            const auto t3 = clock::now();
            parse += std::chrono::duration<double>(t1 - t0).count();
            rewrite += std::chrono::duration<double>(t2 - t1).count();
            trailer += std::chrono::duration<double>(t3 - t2).count();
            starts_room = scanner.take_token_starts();
            edits_room = std::move(parsed.edits);
            mappings_room = std::move(output.mappings);
        }
    }
    const double total = parse + rewrite + trailer;
    // The three shares are of the summed steps and add up to 100; time between the steps, such as
    // handing back buffers, is in none of them.
    state.counters["parse_checks_pct"] = 100 * parse / total;
    state.counters["rewrite_mappings_pct"] = 100 * rewrite / total;
    state.counters["map_trailer_pct"] = 100 * trailer / total;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux reports ru_maxrss in KiB, so 204800 becomes 200 MiB. It is the peak of the whole
    // process, so it includes the loaded inputs and any benchmark that ran earlier, and it never
    // falls from one benchmark to the next.
    state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_TransformZodSrc(benchmark::State& state)
{
    transform_files(state, zod_files());
}
void BM_TransformRxjsSrc(benchmark::State& state)
{
    transform_files(state, rxjs_files());
}
void BM_TransformGenerated2MiB(benchmark::State& state)
{
    transform_files(state, generated_file());
}

BENCHMARK(BM_TransformZodSrc)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TransformRxjsSrc)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_TransformGenerated2MiB)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

// Written out instead of using the library's ready-made main, because the peers have to run after
// the benchmarks.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The peers over the same inputs: zod's and rxjs's src/, and the generated file
    // written to a folder of its own.
    const std::filesystem::path generated_dir = std::filesystem::temp_directory_path() /
                                                ("tavelin-ts-bench-" + std::to_string(getpid()));
    // The process id in the name keeps two runs at the same time out of each other's folder.
    std::filesystem::create_directories(generated_dir);
    // The stream is a temporary that closes at the end of this statement, so the whole text is in
    // the file before a peer opens it.
    std::ofstream(generated_dir / "generated.ts", std::ios::binary) << generated_file().front().text;
    int failed = 0;
    for (const std::filesystem::path& dir : {zod_src, rxjs_src, generated_dir}) {
        // A shell splits this line at spaces, so none of the paths may contain one.
        const std::string command = std::string(TAVELIN_NODE) + " " + TAVELIN_SOURCE_DIR + "/bench/ts_peers.mjs " +
                                    dir.string() + " " + TAVELIN_SOURCE_DIR + "/tests/ts";
        // Collects the statuses bit by bit, so one failing peer does not stop the others and a
        // later success does not hide it.
        failed |= std::system(command.c_str());
    }
    // Only after the loop, since the last peer run reads this folder.
    std::filesystem::remove_all(generated_dir);
    // The raw status is not passed on: exit code 1 from a peer arrives as 256 on Linux, whose low
    // eight bits are 0 and would read as success.
    return failed == 0 ? 0 : 1;
}
