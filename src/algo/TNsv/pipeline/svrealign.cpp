/*
 * Puts the candidate sequences that are still unreported through the user's aligner and turns its
 * answer into further output records. realignCandidates drives the run: it picks the live points
 * no consumed sequence covers, writes them and the inversion and delDup candidates to a scratch
 * FASTQ, runs the aligner, reads its SAM back into the hits and candidates, then prints them.
 * runAligner starts a shell in a process group of its own, pumps its output through a pipe into
 * the SAM file and checks how it ended. Cleanup sits in destructors, so an exception also kills
 * the group, closes descriptors and removes scratch files.
 */
#include "algo/TNsv/pipeline/svrealign.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "algo/TNsv/pipeline/alignercommand.h"
#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/pointviews.h"
#include "algo/TNsv/pipeline/realignedsam.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "algo/TNsv/pipeline/svpipelinestate.h"
#include "algo/algo/algo.h"
#include "base/childgroups.h"
#include "base/errfmt.h"
#include "readdata/io/iohandle.h"

// POSIX leaves this declaration to the program; spawnAligner hands it on, so the aligner runs with
// our environment.
extern char** environ;

namespace tnsv {

// Looks at the last 4096 bytes at most, so when the wanted lines are longer than that the text
// starts in the middle of one. A file that cannot be opened gives an empty string, which lets
// alignerFailed still report the command and its status.
std::string fileTail(const std::string& path, int lines)
{
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "";
    std::string text;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        const long from = size > 4096 ? size - 4096 : 0;
        std::fseek(f, from, SEEK_SET);
        text.resize(size_t(size - from));
        // Shrinks the text to what was really read, since fread may return less than was asked
        // for.
        text.resize(std::fread(&text[0], 1, text.size(), f));
    }
    std::fclose(f);
    // Trailing newlines go first; otherwise the last one would be counted as a line break and a
    // line would be lost from the result.
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t at = text.size();
    // Steps back one newline per wanted line. For "a\nb\nc" and 2 lines, `at` goes 5, 3, 1, and
    // erasing up to and including index 1 leaves "b\nc". Running out of newlines gives npos, and
    // the whole text is kept.
    for (int n = 0; n < lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    if (at != std::string::npos && at < text.size())
        text.erase(0, at + 1);
    return text;
}

bool blankCommand(const std::string& command)
{
    // An empty string has no such character either, so it counts as blank.
    return command.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
}

namespace {

// Closes the descriptors it holds when it goes.
struct AlignerDescriptors {
    // Slots 0 to 2 become the child's descriptors of the same number; slot 3 is our reading end of
    // the pipe and slot 4 the SAM file. -1 marks a slot that holds nothing.
    int fds[5] = {-1, -1, -1, -1, -1};
    ~AlignerDescriptors()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

int openAlignerFile(const std::string& path, int flags)
{
    // Close-on-exec keeps the descriptor itself out of the aligner, which gets just the copies
    // spawnAligner makes with dup2. The callers pass no O_CREAT, so the file must already exist.
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path.c_str(), errorText(errno));
    return fd;
}

[[noreturn]] void alignerFailed(const std::string& command, const std::string& status, const std::string& errPath)
{
    // An empty errPath means there is no captured text to quote, because the messages went to our
    // own standard error or the aligner had not started.
    std::string tail = errPath.empty() ? "" : fileTail(errPath, 10);
    if (!tail.empty())
        tail = "; its last messages:\n" + tail;
    // The step's own line, then the command and how it ended.
    throw std::runtime_error(ERROR_TEXT("Error in realigning\n") + command + ": " + status + tail + "\n");
}

// The aligner's process group from its start to its end: however the call
// leaves (an error, a bound passed, a normal end with programs the script
// left running), the group is killed, then the shell reaped. The shell is
// waited for without reaping it first, so its id, the group's, cannot pass
// to another process before the kill.
struct AlignerGroup {
    // Stays -1 until the spawn has succeeded, and the destructor then has nothing to kill or reap.
    pid_t pid = -1;
    ~AlignerGroup()
    {
        if (pid <= 0)
            return;
        killChildGroup(pid);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
};

std::string alignerStatusText(const siginfo_t& info)
{
    // si_status holds the exit code after a normal exit and the signal number otherwise, so
    // si_code has to be looked at first.
    if (info.si_code == CLD_EXITED)
        return "exit status " + std::to_string(info.si_status);
    const char* name = strsignal(info.si_status);
    return "killed by signal " + std::to_string(info.si_status) + (name ? std::string(" (") + name + ")" : "");
}

// Returns the shell's pid, which is also its group's id, or a negated errno value when it could
// not be started or registered.
pid_t spawnAligner(const std::string& script, const std::string& referencePath, const AlignerDescriptors& d)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Slot 2 is -1 when no error file is used, and the child then keeps our standard error.
    for (int i = 0; i < 3; ++i)
        if (d.fds[i] >= 0)
            posix_spawn_file_actions_adddup2(&actions, d.fds[i], i);
    // A group of its own, so that the shell and everything it starts can be
    // killed together; the driver's ignored SIGPIPE and SIGXFSZ are not the
    // aligner's, and it starts with no signal blocked.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // Group 0 means a new group whose id is the child's own pid; that is why kill(-pid) below
    // reaches the shell and what it started.
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    // After the script, sh takes the next argument as $0 and the one after as $1. The reference
    // path is therefore passed as data and is not parsed as shell text.
    const char* argv[] = {"sh", "-c", script.c_str(), "sh", referencePath.c_str(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, const_cast<char* const*>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -rc;
    // A group that could not be registered is not kept: it is killed and reaped here, because the
    // caller gets an error instead of a pid to clean up.
    if (!registerChildGroup(pid)) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -EAGAIN;
    }
    return pid;
}

// Whether the shell `pid` has ended (left unreaped, so that its id stays
// the group's).
bool shellEnded(pid_t pid)
{
    // With WNOHANG, waitid also returns 0 when the child is still running and leaves si_pid zero,
    // so both the zeroed struct and the si_pid comparison are needed.
    siginfo_t info = {};
    return waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

void copyAlignerBlock(int to, const char* block, ssize_t n, const std::string& samPath)
{
    for (ssize_t done = 0; done < n;) {
        // write may take just part of the block; the loop goes on from `done` until all n bytes
        // are out.
        const ssize_t w = write(to, block + done, size_t(n - done));
        if (w < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so it is reported as a full disk.
        if (w <= 0)
            THROW_ERROR(std::runtime_error, "Failed to write file %s: %s\n", samPath.c_str(),
                        errorText(w < 0 ? errno : ENOSPC));
        done += w;
    }
}

// Copies the aligner's standard output into the SAM file until its end,
// or until the shell has ended and the pipe holds nothing more: a job the
// script left in the background keeps the pipe open, and its output is
// not the aligner's. False when the output passed maxBytes.
bool copyAlignerOutput(int from, int to, const std::string& samPath, uint64_t maxBytes, pid_t shell)
{
    static const size_t kBlock = 1 << 16;
    static const int kShellCheckMs = 200;
    std::unique_ptr<char[]> block(new char[kBlock]);
    uint64_t total = 0;
    bool ended = false;
    for (;;) {
        pollfd ready = {from, POLLIN, 0};
        // While the shell runs, a quiet pipe wakes the loop every 200 ms to check on it. Once it
        // has ended the timeout is 0, so the first empty poll finishes the copy.
        const int polled = poll(&ready, 1, ended ? 0 : kShellCheckMs);
        if (polled < 0) {
            if (errno == EINTR)
                continue;
            THROW_ERROR(std::runtime_error, "Failed to read the aligner's output: %s\n", errorText(errno));
        }
        if (polled == 0) {
            if (ended)
                return true;
            // What the shell wrote before it ended is in the pipe: the
            // passes after this one take it without waiting.
            ended = shellEnded(shell);
            continue;
        }
        // Reached also when poll reports a hang-up without data; read then returns 0, which is the
        // end of the output.
        const ssize_t n = read(from, block.get(), kBlock);
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            THROW_ERROR(std::runtime_error, "Failed to read the aligner's output: %s\n", errorText(errno));
        }
        // Counted before the block is written, so the SAM file does not grow past maxBytes; output
        // of exactly maxBytes is still accepted.
        total += uint64_t(n);
        if (total > maxBytes)
            return false;
        copyAlignerBlock(to, block.get(), n, samPath);
    }
}

}  // namespace

void runAligner(const std::string& command, const std::string& referencePath, const std::string& fastqPath,
                const std::string& samPath, const std::string& errPath, uint64_t maxSamBytes)
{
    // A blank command would make the reference path the script.
    if (blankCommand(command))
        THROW_ERROR(std::invalid_argument, "%s is empty\n", "--sv_map_cmd");
    if (commandRunsReference(command, referencePath))
        THROW_ERROR(std::invalid_argument, "%s runs the reference itself: name the aligner first\n", "--sv_map_cmd");
    AlignerDescriptors d;
    // Both output files are opened with O_TRUNC, so nothing from an earlier use is left in front
    // of the aligner's text.
    d.fds[0] = openAlignerFile(fastqPath, O_RDONLY);
    if (!errPath.empty())
        d.fds[2] = openAlignerFile(errPath, O_WRONLY | O_TRUNC);
    d.fds[4] = openAlignerFile(samPath, O_WRONLY | O_TRUNC);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        alignerFailed(command, std::string("could not make its output pipe: ") + errorText(errno), "");
    d.fds[3] = pipeFds[0];
    d.fds[1] = pipeFds[1];
    // Declared after `d`, so it is destroyed first: the group is dead and reaped before our ends
    // of the files are closed.
    AlignerGroup group;
    pid_t pid = -1;
    {
        // Until its group is registered a signal ending the run would
        // leave the aligner running.
        ChildSpawnGuard starting;
        pid = spawnAligner(alignerScript(command), referencePath, d);
    }
    if (pid < 0)
        alignerFailed(command, std::string("could not start /bin/sh: ") + errorText(-pid), "");
    group.pid = pid;
    // Our copy of the writing end must go, or the pipe would stay open through us and read would
    // not see its end. The slot is reset so that the destructor does not close a reused number.
    close(d.fds[1]);
    d.fds[1] = -1;
    if (!copyAlignerOutput(d.fds[3], d.fds[4], samPath, maxSamBytes, pid))
        alignerFailed(command,
                      "its output passed " + std::to_string(maxSamBytes) +
                          " bytes, more than the sequences it was given can align to",
                      errPath);
    siginfo_t info = {};
    // The output can end before the shell does, so this blocks until it exits. WNOWAIT leaves it
    // unreaped for AlignerGroup, which still needs the id for its kill.
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0)
        if (errno != EINTR)
            alignerFailed(command, std::string("could not wait for it: ") + errorText(errno), errPath);
    if (info.si_code != CLD_EXITED || info.si_status != 0)
        alignerFailed(command, alignerStatusText(info), errPath);
}

// Counts of zero are left out. "none returned" needs sent > 0, so an empty run reads just "0
// sequences sent".
std::string realignReportText(size_t sent, size_t mapped, size_t unmapped)
{
    std::string text = std::to_string(sent) + (sent == 1 ? " sequence sent" : " sequences sent");
    if (mapped > 0)
        text += ", " + std::to_string(mapped) + " mapped";
    if (unmapped > 0)
        text += ", " + std::to_string(unmapped) + " returned unmapped";
    if (sent > 0 && mapped + unmapped == 0)
        text += ", none returned";
    return text;
}

// Tests each live point, in both of its sequence forms, against the consumed entries until one
// overlaps near the breakpoints. The result holds pointers into s.points, so those vectors must
// stay in place while it is used, and a contig with nothing selected gets no entry.
SelectedPointMap selectUnreported(const SVPipelineState& s)
{
    SelectedPointMap selection;
    std::pair<std::string, int> forward, reverse;
    for (const auto& [contig, points] : s.points)
        for (const PointMtStruct& p : points) {
            if (!isLivePoint(p, s.groups))
                continue;
            pointSequencePair(p, forward, reverse);
            bool covered = false;
            for (const auto& entry : s.consumed)
                if (overlapsNearBreakpoints(entry.first, entry.second, forward.first, forward.second) ||
                    overlapsNearBreakpoints(entry.first, entry.second, reverse.first, reverse.second)) {
                    covered = true;
                    break;
                }
            if (!covered)
                selection[contig].push_back(&p);
        }
    return selection;
}

namespace {

// A new scratch file in the temporary directory; its path is recorded for
// removal before anything is written to it.
int newRealignScratchFile(const std::string& tempDir, const std::string& base, const char* suffix,
                          std::vector<std::string>& made)
{
    // The caller owns the returned descriptor and has to close it or hand it on.
    int fd = -1;
    made.push_back(Algo::tempfile(tempDir, base + suffix, int(std::strlen(suffix)), &fd));
    return fd;
}

}  // namespace

// Takes over `fd`: fclose closes it through the stream, and when fdopen fails it is closed by
// hand. Also gives `hits` an entry for each selected contig, which printPointFastq receives along
// with the points.
void writeRealignFastq(const SVPipelineState& s, const SelectedPointMap& selection, RealignHits& hits,
                       const std::string& path, int fd)
{
    FILE* out = fdopen(fd, "w");
    if (!out) {
        // Saved first, because close may overwrite errno before the message is built.
        const int e = errno;
        close(fd);
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path.c_str(), errorText(e));
    }
    printFastqSingles(out, s.inversionSingles, "IS");
    printFastqPairs(out, s.inversionPairs, "ID");
    printFastqSingles(out, s.delDupSingles, "DS");
    printFastqPairs(out, s.delDupPairs, "DD");
    const TNsv::OncoSVAlgoParam& p = *s.params;
    for (const auto& [contig, selected] : selection) {
        // The index counts within this contig's selected points, not within its full vector in
        // s.points.
        const PointSupport support = [&s, &selected](size_t i) {
            return pointSupport(s.groups, s.points, selected[i]);
        };
        printPointFastq(selected, s.groups, support, hits[contig], out, contig.c_str(), unsigned(p.MinMutLen),
                        unsigned(p.MinReadSupport), unsigned(p.InitMinMutLen), unsigned(p.InitMinReadSupport));
    }
    // The stream's error state has to be read before fclose ends the stream. fclose stands first
    // in the condition below so that it runs in either case; it flushes the last buffer and can
    // itself be the step that fails.
    const bool failed = std::ferror(out) != 0;
    const int e = errno;
    if (std::fclose(out) != 0 || failed)
        THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", path.c_str(),
                    errorText(failed && e ? e : errno));
}

namespace {

// FASTQ records hold four lines each.
size_t countFastqRecords(const std::string& path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path.c_str(), errorText(errno));
    std::string line;
    size_t lines = 0;
    for (;;) {
        const ssize_t n = readLine(*in, line);
        // End of file. The division drops an incomplete last record: 9 lines count as 2.
        if (n == 0)
            return lines / 4;
        if (n < 0)
            THROW_ERROR(std::runtime_error, "Failed to read file %s: %s\n", path.c_str(), errorText(in->error()));
        ++lines;
    }
}

uint64_t fileSize(const std::string& path)
{
    struct stat st;
    // A failed stat counts as size 0, which makes the output bound smaller but keeps its fixed
    // part and the share for the contigs.
    return stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

struct RealignScratchFiles {
    // Paths are added as the files are made, so a failure halfway removes those that exist by
    // then.
    std::vector<std::string> paths;
    ~RealignScratchFiles()
    {
        for (const std::string& p : paths)
            unlink(p.c_str());
    }
};

}  // namespace

void realignCandidates(SVPipelineState& s, const char* alignerCommand, const char* referencePath,
                       const std::string& tempDir, const std::string& scratchBase)
{
    if (s.debug)
        std::fputs("\rRealigning...   \r", stderr);
    const SelectedPointMap selection = selectUnreported(s);
    RealignHits hits;
    const size_t slash = scratchBase.rfind('/');
    // Drops the directory, since the scratch files go into tempDir: "/data/run1" becomes "run1".
    const std::string base = slash == std::string::npos ? scratchBase : scratchBase.substr(slash + 1);
    RealignScratchFiles scratch;
    const int fq = newRealignScratchFile(tempDir, base, ".fq", scratch.paths);
    writeRealignFastq(s, selection, hits, scratch.paths.back(), fq);
    const std::string fqPath = scratch.paths.back();
    // Just creates the file; runAligner opens it again by path, and without O_CREAT it relies on
    // it being there.
    close(newRealignScratchFile(tempDir, base, ".sam", scratch.paths));
    const std::string samPath = scratch.paths.back();
    std::string errPath;
    // In debug mode errPath stays empty, so the aligner's messages appear directly on our standard
    // error and a failure quotes no tail.
    if (!s.debug) {
        close(newRealignScratchFile(tempDir, base, ".err", scratch.paths));
        errPath = scratch.paths.back();
    }
    const size_t sequences = countFastqRecords(fqPath);
    // Seen while the aligner runs, however standard error is buffered.
    std::fprintf(stderr, "realigning %zu sequences with %s\n", sequences, alignerCommand);
    std::fflush(stderr);
    // The bound grows with the input: a FASTQ of 1,000,000 bytes and 25 contigs allow 16,777,216 +
    // 64,000,000 + 25,600 = 80,802,816 bytes of SAM.
    runAligner(alignerCommand, referencePath ? referencePath : "", fqPath, samPath, errPath,
               alignerOutputBound(fileSize(fqPath), s.referenceContigs.size()));
    // Clamped before the cast, because an unsigned limit such as 3,000,000,000 would not fit an
    // int; it becomes 2,147,483,647.
    const int maxLength = int(std::min<unsigned>(s.settings.maxSVSize, INT32_MAX));
    RealignedSamSource source{alignerCommand, &s.referenceContigs};
    ReadRealignedSam(samPath, selection, s.depth, s.pileupPrefixes, hits, s.inversionSingles, s.inversionPairs,
                     s.delDupSingles, s.delDupPairs, maxLength, true, &source);
    // No record at all is a broken command; records that came back
    // unmapped are the aligner's answer, said in the run's report.
    if (sequences > 0 && source.mapped == 0 && source.returned == 0)
        std::fprintf(stderr, "Warning: the aligner %s mapped none of the %zu sequences it was given\n", alignerCommand,
                     sequences);
    // The mapped figure is derived: 5 records returned with 2 unmapped are reported as 3 mapped.
    s.realignReport = realignReportText(sequences, source.returned - source.unmapped, source.unmapped);
    const unsigned minLen = unsigned(s.params->MinSVSize), maxLen = s.settings.maxSVSize;
    // The five calls share s.out and s.impreciseCounter, so changing their order changes the
    // output. They must follow ReadRealignedSam, which is given the candidates and hits they
    // print.
    printImpreciseInRange(s.inversionSingles, s.out, "INV", &s.impreciseCounter, minLen, maxLen, false, s.reference);
    printImpreciseInRange(s.inversionPairs, s.out, "INV", &s.impreciseCounter, minLen, maxLen, false, s.reference);
    printImpreciseDelDup(s.delDupSingles, s.out, &s.impreciseCounter, minLen, maxLen, s.reference);
    printImpreciseDelDup(s.delDupPairs, s.out, &s.impreciseCounter, minLen, maxLen, s.reference);
    printRealignedPointSvs(s.points, selection, hits, s.out, &s.impreciseCounter, s.groups, s.consumed,
                           (s.settings.types & svTypeFus) != 0, minLen, maxLen, s.reference);
}

}  // namespace tnsv
