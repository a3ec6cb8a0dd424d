/*
 * Checks how a process is traced to the program it belongs to, and how that program is recognised
 * later. The functions under test take the process lookup as an argument, so most checks run on a
 * fixed table of processes, and the last test reads the real system. A program is named by its
 * root process's pid and start time together, since a pid alone can be reused.
 */
#include "platform/linux/process_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

namespace zelvo::platform {
namespace {

// A machine's processes: pid → parent, start, user, binary.
const std::map<pid_t, ProcessInfo> MACHINE = {
    {1, {0, 1, 0, "/sbin/init"}},
    {100, {1, 50, 1000, "/usr/bin/bash"}},
    {200, {100, 60, 1000, "/usr/lib/chromium/chromium"}},  // the browser's main process
    {210, {200, 61, 1000, "/usr/lib/chromium/chromium"}},  // its audio service
    {220, {210, 62, 1000, "/usr/lib/chromium/chromium"}},
    {300, {100, 70, 1000, "/usr/bin/paplay"}},
    {400, {100, 80, 1000, "/opt/zelvo-murek"}},       // this program
    {410, {400, 81, 1000, "/usr/bin/paplay"}},        // something it started
    {500, {1, 90, 1001, "/usr/bin/paplay"}},          // another user's player
    {600, {100, 95, 1000, ""}},                       // binary unreadable
    {700, {100, 99, 1000, "/usr/bin/paplay", true}},  // exited, not yet collected
};

// An unknown pid gives nothing, as for a process that is gone.
std::optional<ProcessInfo> lookup(pid_t pid) {
    const auto found = MACHINE.find(pid);
    if (found == MACHINE.end()) return std::nullopt;
    return found->second;
}

TEST(ProcessTree, AProcessBelongsToTheTopmostAncestorRunningTheSameBinary) {
    struct Case {
        pid_t pid;
        std::optional<ProgramRoot> root;
    };
    // 220 has the ancestors 210 and 200 with the same binary, and 200's parent runs bash, so the
    // root is 200 with start time 60. 600 has no readable binary and is its own root.
    const Case cases[] = {
        {220, ProgramRoot{200, 60}}, {210, ProgramRoot{200, 60}}, {200, ProgramRoot{200, 60}},
        {300, ProgramRoot{300, 70}}, {600, ProgramRoot{600, 95}}, {410, std::nullopt},  // this program's own tree
        {400, std::nullopt},         {500, std::nullopt},                               // another user's
        {999, std::nullopt},                                                            // gone
        {700, std::nullopt},
    };
    // 400 is the pid of this program and 1000 the user whose processes count.
    for (const auto& c : cases) EXPECT_EQ(program_of(c.pid, 400, 1000, lookup), c.root) << c.pid;
}

TEST(ProcessTree, AProgramRunsWhileItsRootIsTheSameProcess) {
    EXPECT_TRUE(program_running({200, 60}, lookup));
    EXPECT_FALSE(program_running({200, 59}, lookup));  // the pid was reused
    EXPECT_FALSE(program_running({999, 1}, lookup));
    // Pid and start time both match here; the process has exited, and that alone makes the answer
    // false.
    EXPECT_FALSE(program_running({700, 99}, lookup));
    // The key has to carry both pid and start time, or the round trip would not give back an equal
    // root.
    const auto key = ProgramRoot{200, 60}.key();
    EXPECT_EQ(ProgramRoot::from_key(key), (ProgramRoot{200, 60}));
    EXPECT_EQ(ProgramRoot::from_key("x"), std::nullopt);
}

TEST(ProcessTree, ReadsThisProcessFromTheSystem) {
    const auto self = read_process(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->parent, getppid());
    EXPECT_EQ(self->user, getuid());
    EXPECT_FALSE(self->binary.empty());
    // The start time is read from the system a second time here and must equal the first reading.
    EXPECT_TRUE(program_running({getpid(), self->start_time}, read_process));
}

}  // namespace
}  // namespace zelvo::platform
