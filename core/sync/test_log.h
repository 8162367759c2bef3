#pragma once
// Internal to the tests: a log sink that keeps what it gets.

#include <mutex>
#include <vector>

#include "core/base/log.h"

namespace tavelin::sync {

class MemorySink : public base::LogSink {
public:
    void write(const base::LogRecord& record) override
    {
        std::lock_guard lock(mutex);
        records.push_back(record);
    }
    std::vector<base::LogRecord> taken()
    {
        std::lock_guard lock(mutex);
        return records;
    }
    std::mutex mutex;
    std::vector<base::LogRecord> records;
};

}  // namespace tavelin::sync
