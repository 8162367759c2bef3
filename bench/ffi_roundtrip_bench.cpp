// Calls across the core interface beside the same call made directly in C++,
// with the same values in the same run: ts_same_document (target: within
// 1.5x of the direct call), and a cdp answer travelling from the core's
// callback export to the user interface's driver and back (4 KiB and 1 MiB
// answers; target: within 40x).

#include <cstdint>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ffi_generated.h"
#include "ui/bindings/bindings.h"

namespace {

namespace ui = tavelin::bindings;

const std::string kA = "https://www.example.com/path/to/page.html?query=1&other=two#section-3";
const std::string kB = "https://www.example.com/path/to/page.html?query=1&other=two#top";

void BM_SameDocument_Direct(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(tavelin::ffi::impl::ts_same_document(kA, kB));
}
BENCHMARK(BM_SameDocument_Direct);

void BM_SameDocument_Interface(benchmark::State& state)
{
    ui::ensureTavelinFfiInitialized();
    for (auto _ : state)
        benchmark::DoNotOptimize(ui::tsSameDocument(kA, kB));
}
BENCHMARK(BM_SameDocument_Interface);

// A driver whose DevTools answer is a prepared JSON text of the given size.
class AnsweringDriver final : public ui::FfiBrowserDriver {
public:
    explicit AnsweringDriver(std::size_t size)
        : answer_("{\"result\":{\"value\":\"" + std::string(size > 32 ? size - 32 : 0, 'x') + "\"}}")
    {
    }
    std::vector<ui::FfiTabInfo> listTabs() override { return {}; }
    std::uint64_t openTab(const std::string&, const ui::FfiOpenTabOptions&) override { return 0; }
    void closeTab(std::uint64_t) override {}
    void focusTab(std::uint64_t) override {}
    std::string cdp(std::uint64_t, const std::string&, const std::string&) override { return answer_; }
    bool requestApproval(const ui::FfiApprovalRequest&) override { return false; }
    void withdrawApproval(const std::string&) override {}
    void setAgentActivity(std::uint64_t, const std::optional<std::string>&) override {}

private:
    std::string answer_;
};

const std::string kMethod = "Runtime.evaluate";
const std::string kParams = R"({"expression":"document.documentElement.outerHTML","returnByValue":true})";

void BM_Cdp_Direct(benchmark::State& state)
{
    auto driver = std::make_shared<AnsweringDriver>(static_cast<std::size_t>(state.range(0)));
    std::shared_ptr<ui::FfiBrowserDriver> object = driver;
    for (auto _ : state) {
        std::string answer = object->cdp(1, kMethod, kParams);
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Cdp_Direct)->Arg(4096)->Arg(1 << 20);

void BM_Cdp_Interface(benchmark::State& state)
{
    ui::ensureTavelinFfiInitialized();
    auto driver = std::make_shared<AnsweringDriver>(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        CoreCallStatus status{0, CoreBuffer{0, 0, nullptr}};
        CoreBuffer out = tavelin_ffi_fn_method_ffibrowserdriver_cdp(
            ui::lowerFfiBrowserDriver(driver), 1, ui::lowerText(kMethod), ui::lowerText(kParams), &status);
        if (status.code != 0) {
            state.SkipWithError("the call failed");
            break;
        }
        std::string answer = ui::liftText(out);
        benchmark::DoNotOptimize(answer.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Cdp_Interface)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
