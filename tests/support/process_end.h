#pragma once
// Whether a process that is not our child has ended: it is gone, or it is a
// zombie waiting for its parent. For tests only.

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <sys/types.h>

namespace tavelin::test {

// True once `pid` has ended, polling until `limit` has passed; a killed
// process on a loaded machine may take a moment to die.
inline bool ended_within(pid_t pid, std::chrono::steady_clock::duration limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The state follows the command name, which may itself hold ") ".
        std::string::size_type end = line.rfind(") ");
        if (end != std::string::npos && line.compare(end + 2, 1, "Z") == 0)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace tavelin::test
