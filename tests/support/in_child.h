#pragma once
// Runs a check in a child process, so that it may change what the whole
// process has (its user, its environment) without touching the test's.
// For tests only.

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace tavelin::test {

// Runs `body` in a child process, as uid 65534 when `unprivileged` and
// running as root (root's permission bits refuse nothing); its failures
// come back as the exit status and its messages on stderr. Skips the test
// when the user cannot be changed.
inline void in_child(bool unprivileged, const std::function<bool()>& body)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
             ::setresuid(65534, 65534, 65534) != 0))
            ::_exit(77);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "cannot become uid 65534 to meet refused permissions";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace tavelin::test
