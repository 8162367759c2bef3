// The routine records' readers on any bytes: a record that reads is written
// as valid UTF-8 that reads back as the same record and is written the same
// again; refusals are Json errors with valid UTF-8 messages.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/text.h"
#include "core/scheduler/records.h"
#include "fuzz/check.h"

namespace {

using namespace tavelin::scheduler;

template <class Record, class Read>
void check(std::string_view input, Read read)
{
    const Result<Record> record = read(input);
    if (!record) {
        FUZZ_CHECK(record.error().kind == Error::Kind::Json, "a refused document is a Json error");
        FUZZ_CHECK(tavelin::base::is_valid_utf8(record.error().message()), "an error message is valid UTF-8");
        return;
    }
    const std::string written = to_json(*record);
    FUZZ_CHECK(tavelin::base::is_valid_utf8(written), "a written record is valid UTF-8");
    const Result<Record> again = read(written);
    FUZZ_CHECK(again.has_value(), "a written record reads again");
    FUZZ_CHECK(*again == *record, "a written record reads as the same record");
    FUZZ_CHECK(to_json(*again) == written, "a record is written one way");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check<Routine>(input, routine_from_json);
    check<Run>(input, run_from_json);
    check<Approval>(input, approval_from_json);
    return 0;
}
