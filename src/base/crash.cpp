/*
 * Reports fatal signals and uncaught exceptions on stderr, and builds a text describing the
 * system. An uncaught exception is printed by the terminate handler, whose abort() then leads into
 * the signal handler for registers, backtrace and note. The note is shared through an atomic
 * pointer to one of two static buffers, so the handler reads it without a lock.
 * installCrashHandlers has to run before any of this takes effect, while a note can be set
 * earlier.
 */
#include "base/crash.h"

#include <atomic>
#include <cpuid.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <execinfo.h>
#include <string>
#include <sys/utsname.h>
#include <system_error>
#include <typeinfo>
#include <ucontext.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// Async-signal-safe output: no stdio in the handler.
void writeAll(const char* s, size_t n)
{
    // write() may take only part of the bytes, so the loop goes on from where it stopped; an error
    // ends it, as the handler has nowhere to report one.
    while (n > 0) {
        ssize_t w = write(STDERR_FILENO, s, n);
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void writeRegister(const char* name, unsigned long value)
{
    // " %-6s %016lx\n" without snprintf.
    char line[32];
    // A line takes 1 + 6 + 1 + 16 + 1 = 25 of the 32 bytes, as the longest name, "rflags", has 6
    // letters.
    size_t p = 0;
    line[p++] = ' ';
    size_t len = strlen(name);
    memcpy(line + p, name, len);
    p += len;
    for (; len < 6; ++len)
        line[p++] = ' ';
    line[p++] = ' ';
    static const char hex[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        line[p++] = hex[(value >> shift) & 0xf];
    line[p++] = '\n';
    writeAll(line, p);
}

// Two buffers, so a note is never rewritten while a crash prints the other.
char noteBuffers[2][4096];
std::atomic<const char*> crashNote(nullptr);

void writeCrashNote()
{
    if (const char* note = crashNote.load())
        writeAll(note, strlen(note));
}

void crashSignalHandler(int sig, siginfo_t*, void* context)
{
    writeAll("Registers:\n", 11);
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    if (uc) {
        const greg_t* g = uc->uc_mcontext.gregs;
        static const struct {
            const char* name;
            int index;
        } regs[] = {{"rax", REG_RAX}, {"rcx", REG_RCX}, {"rdx", REG_RDX},   {"rbx", REG_RBX}, {"rsp", REG_RSP},
                    {"rbp", REG_RBP}, {"rsi", REG_RSI}, {"rdi", REG_RDI},   {"r8", REG_R8},   {"r9", REG_R9},
                    {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12},   {"r13", REG_R13}, {"r14", REG_R14},
                    {"r15", REG_R15}, {"rip", REG_RIP}, {"rflags", REG_EFL}};
        for (const auto& r : regs)
            writeRegister(r.name, static_cast<unsigned long>(g[r.index]));
    }
    void* frames[256];
    int n = backtrace(frames, 256);
    if (n > 0) {
        writeAll("Backtrace:\n", 11);
        backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }
    // The note comes last, so it ends the report even when the backtrace is long.
    writeCrashNote();
    // With the default action in place, a faulting instruction that runs again after the return
    // ends the process.
    signal(sig, SIG_DFL);
}

std::string demangle(const char* name)
{
    if (*name == '*')
        ++name;
    int status = 0;
    char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // A name that cannot be demangled is returned as it stands; d is then null, which free()
    // accepts.
    std::string out = status == 0 && d ? d : name;
    free(d);
    return out;
}

void terminateHandler()
{
    // Rethrowing the current exception is the way to reach its type and text. system_error must be
    // caught before its base std::exception, or its error code could not stand in for an empty
    // what(). Other types have no text, so only the type name is printed.
    if (std::exception_ptr e = std::current_exception()) {
        std::string type, text;
        try {
            std::rethrow_exception(e);
        } catch (const std::system_error& ex) {
            text = ex.what();
            if (text.empty())
                text = ex.code().message();
            type = demangle(typeid(ex).name());
        } catch (const std::exception& ex) {
            text = ex.what();
            type = demangle(typeid(ex).name());
        } catch (...) {
            const std::type_info* t = abi::__cxa_current_exception_type();
            type = t ? demangle(t->name()) : "unknown";
        }
        fprintf(stderr, "Uncaught exception \"%s\": %s\n", type.c_str(), text.c_str());
    }
    // abort() raises SIGABRT, whose handler prints the note.
    abort();
}

char reportBuffer[1024];

}  // namespace

void installCrashHandlers()
{
    // The first backtrace() loads libgcc's unwinder, which allocates: done
    // here once, so a crash inside malloc (heap lock held) still reports
    // instead of hanging in the handler.
    void* warm[1];
    backtrace(warm, 1);
    static const int signals[] = {SIGABRT, SIGBUS, SIGILL, SIGFPE, SIGSEGV};
    for (int s : signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = crashSignalHandler;
        // SA_RESETHAND restores the default action on entry, so a second signal of the same kind
        // does not start the report again.
        sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
    std::set_terminate(terminateHandler);
}

void setCrashNote(const char* text)
{
    if (!text) {
        crashNote.store(nullptr);
        return;
    }
    const char* current = crashNote.load();
    // Writes into the buffer that is not published and stores the pointer only once the text is
    // complete, so a crash in between still prints the previous note.
    char* next = current == noteBuffers[0] ? noteBuffers[1] : noteBuffers[0];
    snprintf(next, sizeof noteBuffers[0], "%s", text);
    crashNote.store(next);
}

const char* systemInfoReport()
{
    // A first byte other than zero marks the report as built; later calls return the same static
    // buffer.
    if (reportBuffer[0])
        return reportBuffer;
    size_t used = 0;
    auto append = [&](const char* fmt, auto... args) {
        if (used < sizeof(reportBuffer)) {
            int n = snprintf(reportBuffer + used, sizeof(reportBuffer) - used, fmt, args...);
            // snprintf returns the length it wanted, not what fitted. The cap keeps `used` on the
            // terminator: at 1000 with 50 more wanted it becomes 1023, not 1050.
            if (n > 0)
                used = std::min(sizeof(reportBuffer) - 1, used + static_cast<size_t>(n));
        }
    };
    struct utsname u;
    if (uname(&u) == 0)
        append("os version: %s %s\n", u.sysname, u.release);
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    unsigned maxLeaf = a;
    char vendor[13];
    // CPUID leaf 0 spells the vendor's twelve letters in the order EBX, EDX, ECX.
    memcpy(vendor, &b, 4);
    memcpy(vendor + 4, &d, 4);
    memcpy(vendor + 8, &c, 4);
    vendor[12] = '\0';
    append("cpu vendor: %s\n", vendor);
    if (maxLeaf != 0) {
        __cpuid(1, a, b, c, d);
        append(" signature: %08x\n", a);
        append("  features: %08x %08x\n", d, c);
        if (maxLeaf > 6) {
            __cpuid_count(7, 0, a, b, c, d);
            append("  extended: %08x %08x\n", b, c);
        }
    }
    __cpuid(0x80000000, a, b, c, d);
    unsigned maxExt = a;
    if (maxExt > 0x80000000) {
        __cpuid(0x80000001, a, b, c, d);
        append("  amd bits: %08x %08x\n", d, c);
    }
    // The line needs 12 bytes of label, 48 of brand text and a newline, 61 in all, so more than 61
    // must be left for the terminator too. The brand is spread over leaves 0x80000002 to
    // 0x80000004.
    if (sizeof(reportBuffer) - used > 61 && maxExt > 0x80000003) {
        // Twelve words receive the text; the thirteenth stays zero and ends the string.
        unsigned brand[13] = {0};
        for (unsigned i = 0; i < 3; ++i)
            __cpuid(0x80000002 + i, brand[4 * i], brand[4 * i + 1], brand[4 * i + 2], brand[4 * i + 3]);
        append("     brand: %s\n", reinterpret_cast<const char*>(brand));
    }
    return reportBuffer;
}

void zlibProbe()
{
    z_stream zs;
    // Zeroed allocator fields make zlib use its own allocation functions.
    memset(&zs, 0, sizeof(zs));
    if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) == Z_OK)
        deflateEnd(&zs);
}
