// The process groups of the programs a run starts: the end of a run kills
// a group that is being started as well as those registered.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "base/childgroups.h"

namespace {

// A child in a group of its own that waits to be killed.
pid_t startSleeper()
{
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        for (;;)
            pause();
    }
    setpgid(child, child);
    return child;
}

// The child's end status, or -1 when it is still running after 5 s (it is
// then killed).
int endOf(pid_t child)
{
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (waitpid(child, &status, WNOHANG) == child)
            return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

// A run that ends while another thread starts a program (a signal handled
// between the start and the registration) would leave the program running:
// the end waits for the registration and kills it.
TEST(ChildGroups, EndWaitsForAGroupBeingStarted)
{
    const pid_t child = startSleeper();
    std::atomic<bool> starting(false);
    bool blockedInGuard = false;
    std::thread starter([&] {
        ChildSpawnGuard guard;
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blockedInGuard = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1;
        starting = true;
        usleep(300000);
        registerChildGroup(child);
    });
    while (!starting)
        usleep(1000);
    killChildGroupsNow();
    EXPECT_EQ(endOf(child), SIGKILL) << "the group started meanwhile outlived the end";
    starter.join();
    killChildGroup(child);
    EXPECT_TRUE(blockedInGuard) << "the termination signals reach the starting thread";
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    EXPECT_EQ(sigismember(&mask, SIGTERM), 0) << "the guard left its signals blocked";
}

// With nothing being started the end kills the registered groups at once.
TEST(ChildGroups, EndKillsRegisteredGroups)
{
    const pid_t child = startSleeper();
    ASSERT_TRUE(registerChildGroup(child));
    killChildGroupsNow();
    EXPECT_EQ(endOf(child), SIGKILL);
    killChildGroup(child);
}

}  // namespace
