#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <malloc.h>
#include <stdio_ext.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "base/crash.h"
#include "base/errfmt.h"
#include "base/logger.h"
#include "base/timer.h"
#include "base/timerlaps.h"
#include "common/childprocess.h"

namespace {

std::string captureFile(void (*fill)(FILE*))
{
    FILE* f = tmpfile();
    fill(f);
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

}  // namespace

TEST(ErrorFormats, FallbackAndBuffers)
{
    const char* a = lookupErrorFormat("Invalid thread count %s\n");
    EXPECT_STREQ(a, "Error: Invalid thread count %s\n");
    const char* b = lookupErrorFormat("second %d");
    EXPECT_EQ(a, b);
    EXPECT_STREQ(a, "Error: second %d");
    const char* other = nullptr;
    std::thread([&] { other = lookupErrorFormat("x"); }).join();
    EXPECT_NE(other, a);
    std::string huge(5000, 'q');
    EXPECT_EQ(strlen(lookupErrorFormat(huge.c_str())), 4095u);
}

TEST(ErrorFormats, ListingHasEveryUsedFormatOnceInCaseInsensitiveOrder)
{
    // Two use sites of one text, and texts differing in case.
    const char* x1 = ERROR_FORMAT("zeta listing check %s\n");
    const char* x2 = ERROR_FORMAT("zeta listing check %s\n");
    const char* x3 = ERROR_FORMAT("Alpha listing check\n");
    const char* x4 = ERROR_FORMAT("beta listing check\n");
    EXPECT_STREQ(x4, "Error: beta listing check\n");
    (void)x1, (void)x2, (void)x3;
    std::string listing = captureFile(printErrorFormats);
    size_t a = listing.find("-1\tAlpha listing check\n");
    size_t b = listing.find("-1\tbeta listing check\n");
    size_t z = listing.find("-1\tzeta listing check %s\n");
    ASSERT_NE(a, std::string::npos) << listing;
    ASSERT_NE(b, std::string::npos);
    ASSERT_NE(z, std::string::npos);
    EXPECT_LT(a, b);
    EXPECT_LT(b, z);
    EXPECT_EQ(listing.find("zeta listing check", z + 10), std::string::npos);
}

TEST(Logger, LineFormatAndLevels)
{
    FILE* f = tmpfile();
    FileLoggerEngine* engine = new FileLoggerEngine(f);
    Logger log("TagX");
    log.engine = engine;
    log.log(LOG_WARN, "text");
    log.log(LOG_DEBUG, "dropped");
    log.logf(LOG_INFO, "n=%d", 7);
    fflush(f);
    rewind(f);
    char buf[4096];
    size_t n = fread(buf, 1, sizeof(buf), f);
    std::string out(buf, n);
    std::regex line(R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} TagX WARN :text\n)"
                    R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} TagX INFO :n=7\n)");
    EXPECT_TRUE(std::regex_match(out, line)) << out;
    delete engine;  // closes f
}

// Standard error written to before the logger is made still gets a line
// buffer: without it each line left in pieces, and a progress line of
// another thread could land inside a trace or warning line.
TEST(Logger, StandardErrorKeepsLinesWhole)
{
    ChildResult child = runInChild([]() -> int {
        fputs("before the logger\n", stderr);
        defaultLoggerEngine();
        fprintf(stderr, "buffer %zu line %d\n", __fbufsize(stderr), __flbf(stderr));
        return __flbf(stderr) && __fbufsize(stderr) >= 4096 ? 0 : 1;
    });
    EXPECT_EQ(child.status, 0) << child.err;
}

TEST(Logger, NullTagIsFatal)
{
    EXPECT_EXIT(Logger(static_cast<const char*>(nullptr)), testing::ExitedWithCode(255),
                "INIT ERROR:Initial logger with NULL tag.");
}

TEST(Timers, LineFormatAndTable)
{
    NamedTimer t{1234567, 0, 2000000, 1};
    char buf[1024];
    formatTimerLine(buf, sizeof(buf), "x", t);
    EXPECT_STREQ(buf, "x: 1 calls 1.234 user 0.000 sys 2.000 real\n");

    NamedTimer* a = findNamedTimer("tv_test_timer");
    EXPECT_EQ(a, findNamedTimer("tv_test_timer"));
    {
        TimerScope s(a);
        TimerScope none(nullptr);
    }
    EXPECT_EQ(a->calls, 1u);
    TimerScope twice(a);
    twice.stop();
    twice.stop();
    EXPECT_EQ(a->calls, 2u);

    std::ostringstream out;
    printNamedTimers(out, true);
    std::regex table(R"((.*\n)*tv_test_timer: 2 calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real\n)"
                     R"(overall: \d+ mem \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real\n)");
    EXPECT_TRUE(std::regex_match(out.str(), table)) << out.str();
    EXPECT_EQ(findNamedTimer("tv_test_timer")->calls, 0u);
    EXPECT_GT(peakMemoryBytes(), 0);
    EXPECT_GT(residentMemoryBytes(), 0);
}

TEST(Timers, LapsShareTheirBoundaries)
{
    NamedTimer* outer = findNamedTimer("tv_test_laps_outer");
    NamedTimer* stage[3] = {findNamedTimer("tv_test_lap_a"), findNamedTimer("tv_test_lap_b"),
                            findNamedTimer("tv_test_lap_c")};
    volatile uint64 sink = 0;
    for (int round = 0; round < 2; ++round) {
        TimerLaps laps;
        const TimeSample start = laps.last();
        for (NamedTimer* t : stage) {
            for (int i = 0; i < 200000; ++i)
                sink = sink + i;
            laps.lap(t);
        }
        laps.charge(outer, start);
        laps.charge(nullptr, start);
        laps.lap(nullptr);  // a boundary charged to no one
    }
    // One sample per boundary: the stages add up exactly to the span.
    EXPECT_EQ(outer->calls, 2u);
    uint64 user = 0, sys = 0, wall = 0;
    for (NamedTimer* t : stage) {
        EXPECT_EQ(t->calls, 2u);
        user += t->user;
        sys += t->sys;
        wall += t->wall;
    }
    EXPECT_EQ(user, outer->user);
    EXPECT_EQ(sys, outer->sys);
    EXPECT_EQ(wall, outer->wall);
    EXPECT_GT(outer->wall + outer->user, 0u);
    // A lap of several items back to back counts each.
    TimerLaps batch;
    batch.lap(outer, 8);
    EXPECT_EQ(outer->calls, 10u);
    for (const char* name : {"tv_test_laps_outer", "tv_test_lap_a", "tv_test_lap_b", "tv_test_lap_c"})
        removeNamedTimer(name);
}

TEST(SystemReport, BuiltOnce)
{
    const char* r = systemInfoReport();
    EXPECT_EQ(r, systemInfoReport());
    EXPECT_NE(strstr(r, "cpu vendor: "), nullptr);
    EXPECT_NE(strstr(r, "  features: "), nullptr);
}

namespace {

// The undefined-behaviour checker would stop the store before the signal
// the handlers are tested on.
[[gnu::noinline, gnu::no_sanitize("null")]] void dereferenceNull(volatile int* p)
{
    *p = 1;
}

}  // namespace

TEST(CrashHandlers, FatalSignalPrintsRegistersAndBacktrace)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            installCrashHandlers();
            dereferenceNull(nullptr);
        },
        testing::KilledBySignal(SIGSEGV),
        "Registers:\n rax    [0-9a-f]{16}\n rcx    [0-9a-f]{16}\n(.|\n)* rflags [0-9a-f]{16}\nBacktrace:\n");
}

// The handler's backtrace must not allocate: a crash inside malloc holds the
// heap lock, and an allocating handler would hang instead of reporting.
TEST(CrashHandlers, BacktraceAfterInstallDoesNotAllocate)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            installCrashHandlers();
            struct mallinfo2 before = mallinfo2();
            void* frames[16];
            int n = backtrace(frames, 16);
            struct mallinfo2 after = mallinfo2();
            fprintf(stderr, "frames %d, allocated %zu more bytes\n", n, after.uordblks - before.uordblks);
            exit(n > 0 && after.uordblks == before.uordblks && after.hblkhd == before.hblkhd ? 0 : 1);
        },
        testing::ExitedWithCode(0), "allocated 0 more bytes");
}

TEST(CrashHandlers, UncaughtExceptions)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::thread([] { throw std::runtime_error("boom"); }).join();
        },
        testing::KilledBySignal(SIGABRT), "Uncaught exception \"std::runtime_error\": boom\nRegisters:\n");
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::thread([] {
                throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "");
            }).join();
        },
        testing::KilledBySignal(SIGABRT), "Uncaught exception \"std::system_error\": .*No such file or directory");
    EXPECT_EXIT(
        {
            installCrashHandlers();
            std::thread([] { throw 7; }).join();
        },
        testing::KilledBySignal(SIGABRT), "Uncaught exception \"int\": \n");
}
