#pragma once
// The lines of standard input for tavelin-apphost's chats, read so that a
// stop ends a read that waits.
//
// Threads: next() on one reading thread at a time; stop() from any thread.

#include <atomic>
#include <optional>
#include <string>

namespace tavelin::test {

class InputLines {
public:
    InputLines();
    ~InputLines();
    InputLines(const InputLines&) = delete;
    InputLines& operator=(const InputLines&) = delete;

    // The next line without its newline (a last line without one too); none
    // at the end of input or once stopped.
    [[nodiscard]] std::optional<std::string> next();
    // Ends a waiting next() and every later one.
    void stop();

private:
    int wake_[2] = {-1, -1};  // written once by stop()
    std::atomic<bool> stopping_ = false;
    std::string pending_;  // reading thread only
};

}  // namespace tavelin::test
