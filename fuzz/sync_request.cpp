// The phone server's request side on any bytes: a Host that matches a
// non-loopback address is that address, never a name; decoded segments and
// every rejection text are valid UTF-8; a devices file that reads is written
// and read back as the same devices.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/sync/api.h"
#include "core/sync/auth.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::sync;
using boost::asio::ip::make_address;
using Endpoint = boost::asio::ip::tcp::endpoint;

void check_rejection(const ApiError& error)
{
    FUZZ_CHECK(error.status == 400 && error.code == "bad_input", "a refused body is 400 bad_input");
    FUZZ_CHECK(tavelin::base::is_valid_utf8(error.message), "a rejection text is valid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto lowered = tavelin::base::ascii_lowercase(input);

    if (host_matches(input, Endpoint(make_address("100.101.102.103"), 80)))
        FUZZ_CHECK(lowered.find("localhost") == std::string::npos && input.find("100.101.102.103") != std::string::npos,
                   "only the address itself names a non-loopback server");
    if (host_matches(input, Endpoint(make_address("127.0.0.1"), 80)))
        FUZZ_CHECK(lowered.starts_with("localhost") || input.find("127.0.0.1") != std::string::npos,
                   "a loopback server is named by localhost or its address");

    // HTTP/2: the Host header when it is visible ASCII, else :authority, never a mix.
    if (auto host = request_host(std::string(input), "/v1/health", std::string("127.0.0.1:80")))
        FUZZ_CHECK(*host == input || *host == "127.0.0.1:80", "the Host check reads Host, else :authority");

    if (auto decoded = decode_segment(input))
        FUZZ_CHECK(tavelin::base::is_valid_utf8(*decoded), "a decoded segment is valid UTF-8");
    if (auto query = read_runs_query(input); query && query->routine_id)
        FUZZ_CHECK(tavelin::base::is_valid_utf8(*query->routine_id), "a query value is valid UTF-8");
    else if (!query)
        check_rejection(query.error());

    const Body body{"application/json", std::string(input), false};
    if (auto enabled = read_enabled(body); !enabled)
        check_rejection(enabled.error());
    if (auto pair = read_pair_input(body); !pair)
        check_rejection(pair.error());
    if (auto registration = read_registration(body); !registration)
        check_rejection(registration.error());

    if (auto devices = devices_from_json(input)) {
        const auto written = devices_to_json(*devices);
        auto again = devices_from_json(written);
        FUZZ_CHECK(again.has_value(), "a written devices file reads again");
        FUZZ_CHECK(*again == *devices, "a written devices file reads as the same devices");
        FUZZ_CHECK(devices_to_json(*again) == written, "devices are written one way");
    }
    return 0;
}
