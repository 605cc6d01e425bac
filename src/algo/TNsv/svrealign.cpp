/*
 * Gives the structural-variant candidates that are not yet reported a second chance through an
 * external aligner. realignCandidates picks the points that no consumed sequence covers, writes
 * them and the inversion and deletion/duplication evidence as FASTQ, and runs the user's command
 * on that file. It then reads the SAM back into the same evidence lists and the hits, and prints
 * what falls in the size range. The selection holds pointers into s.points, so that container must
 * stay unchanged from selection to the last print. Scratch files live until the function is left,
 * by return or by exception.
 */
#include "algo/TNsv/svrealign.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "algo/TNsv/pointmerge.h"
#include "algo/TNsv/pointviews.h"
#include "algo/TNsv/realignedsam.h"
#include "algo/TNsv/svlines.h"
#include "algo/TNsv/svpipelinestate.h"
#include "algo/algo/algo.h"
#include "base/errfmt.h"
#include "readdata/io/iohandle.h"

// POSIX leaves this declaration to the program; it hands our environment on to the spawned shell.
extern char** environ;

namespace tnsv {

// Quoting keeps a reference path with spaces one argument: "tool -p" becomes tool -p "$1", while
// "tool $1 -" is returned unchanged.
std::string alignerScript(const std::string& command)
{
    if (command.find("$1") != std::string::npos || command.find("${1}") != std::string::npos)
        return command;
    return command + " \"$1\"";
}

// Returns an empty string when the file cannot be opened, so a missing log does not hide the error
// being reported.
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
        // Shrinks the text to the bytes really read, in case fread returns fewer than asked.
        text.resize(std::fread(&text[0], 1, text.size(), f));
    }
    std::fclose(f);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    size_t at = text.size();
    // Steps back one newline per wanted line. For "a\nb\nc" and two lines, at goes 5, 3, 1, and
    // erasing through index 1 leaves "b\nc". With fewer lines than asked rfind gives npos and the
    // whole text stays.
    for (int n = 0; n < lines && at != std::string::npos && at > 0; ++n)
        at = text.rfind('\n', at - 1);
    if (at != std::string::npos && at < text.size())
        text.erase(0, at + 1);
    return text;
}

namespace {

// Closes the descriptors it holds when it goes.
struct AlignerDescriptors {
    // -1 marks a slot not opened; the destructor and the dup2 loop both skip it. The index is the
    // descriptor number the child will see.
    int fds[3] = {-1, -1, -1};
    ~AlignerDescriptors()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
};

int openAlignerFile(const std::string& path, int flags)
{
    // O_CLOEXEC keeps the original descriptors out of the aligner; the copies dup2 makes do not
    // carry the flag. Neither caller passes O_CREAT, so the file must already exist.
    const int fd = open(path.c_str(), flags | O_CLOEXEC, 0600);
    if (fd < 0)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path.c_str(), errorText(errno));
    return fd;
}

std::string alignerStatusText(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        // strsignal may return null, and then the number stands alone.
        const char* name = strsignal(WTERMSIG(status));
        return "killed by signal " + std::to_string(WTERMSIG(status)) + (name ? std::string(" (") + name + ")" : "");
    }
    return "status " + std::to_string(status);
}

[[noreturn]] void alignerFailed(const std::string& command, const std::string& status, const std::string& errPath)
{
    // Read before the throw, because unwinding removes the caller's scratch files.
    std::string tail = errPath.empty() ? "" : fileTail(errPath, 10);
    if (!tail.empty())
        tail = "; its last messages:\n" + tail;
    THROW_ERROR(std::runtime_error, "Error in realigning: %s: %s%s\n", command.c_str(), status.c_str(), tail.c_str());
}

}  // namespace

void runAligner(const std::string& command, const std::string& referencePath, const std::string& fastqPath,
                const std::string& samPath, const std::string& errPath)
{
    AlignerDescriptors d;
    // All files are opened before the spawn, so a bad path throws with no child to reap.
    d.fds[0] = openAlignerFile(fastqPath, O_RDONLY);
    d.fds[1] = openAlignerFile(samPath, O_WRONLY | O_TRUNC);
    if (!errPath.empty())
        d.fds[2] = openAlignerFile(errPath, O_WRONLY | O_TRUNC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i)
        if (d.fds[i] >= 0)
            posix_spawn_file_actions_adddup2(&actions, d.fds[i], i);
    const std::string script = alignerScript(command);
    // After -c and the script, sh takes the next word as $0, so the second "sh" fills that place
    // and the reference path becomes $1.
    const char* argv[] = {"sh", "-c", script.c_str(), "sh", referencePath.c_str(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns its error code, so rc and not errno goes into the message.
    const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        alignerFailed(command, std::string("could not start /bin/sh: ") + errorText(rc), "");
    int status = 0;
    // A signal handled by our process can interrupt the wait; EINTR means try again, as the child
    // is still to be reaped.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            alignerFailed(command, std::string("could not wait for it: ") + errorText(errno), errPath);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        alignerFailed(command, alignerStatusText(status), errPath);
}

SelectedPointMap selectUnreported(const SVPipelineState& s)
{
    SelectedPointMap selection;
    std::pair<std::string, int> forward, reverse;
    for (const auto& [contig, points] : s.points)
        for (const PointMtStruct& p : points) {
            if (!isLivePoint(p, s.groups))
                continue;
            // A consumed sequence may match in either orientation, so both are compared and the
            // first overlap settles it.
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
    int fd = -1;
    made.push_back(Algo::tempfile(tempDir, base + suffix, int(std::strlen(suffix)), &fd));
    return fd;
}

}  // namespace

// Takes over fd: it is closed through the stream, or directly when fdopen fails.
void writeRealignFastq(const SVPipelineState& s, const SelectedPointMap& selection, RealignHits& hits,
                       const std::string& path, int fd)
{
    FILE* out = fdopen(fd, "w");
    if (!out) {
        // Saved first, since close may overwrite errno.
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
        // Maps an index within this contig's selection back to the point it stands for.
        const PointSupport support = [&s, &selected](size_t i) {
            return pointSupport(s.groups, s.points, selected[i]);
        };
        printPointFastq(selected, s.groups, support, hits[contig], out, contig.c_str(), unsigned(p.MinMutLen),
                        unsigned(p.MinReadSupport), unsigned(p.InitMinMutLen), unsigned(p.InitMinReadSupport));
    }
    // Checked before fclose, which ends the stream's life. Buffered data may fail to reach the
    // disk only at fclose, so both results count.
    const bool failed = std::ferror(out) != 0;
    const int e = errno;
    if (std::fclose(out) != 0 || failed)
        THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", path.c_str(),
                    errorText(failed && e ? e : errno));
}

namespace {

struct RealignScratchFiles {
    std::vector<std::string> paths;
    ~RealignScratchFiles()
    {
        // A failed unlink is ignored; a destructor has nobody to report it to.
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
    // Drops the folder part, as the files go into tempDir: "out/run1" gives "run1".
    const std::string base = slash == std::string::npos ? scratchBase : scratchBase.substr(slash + 1);
    RealignScratchFiles scratch;
    const int fq = newRealignScratchFile(tempDir, base, ".fq", scratch.paths);
    writeRealignFastq(s, selection, hits, scratch.paths.back(), fq);
    // A copy, because the next push_back may move the vector's strings.
    const std::string fqPath = scratch.paths.back();
    // Only the file's existence is needed here; runAligner opens it again by path.
    close(newRealignScratchFile(tempDir, base, ".sam", scratch.paths));
    const std::string samPath = scratch.paths.back();
    std::string errPath;
    // In debug mode errPath stays empty and the aligner's messages go straight to our standard
    // error.
    if (!s.debug) {
        close(newRealignScratchFile(tempDir, base, ".err", scratch.paths));
        errPath = scratch.paths.back();
    }
    runAligner(alignerCommand, referencePath ? referencePath : "", fqPath, samPath, errPath);
    // Clamped to fit a signed int: 3000000000 becomes 2147483647.
    const int maxLength = int(std::min<unsigned>(s.settings.maxSVSize, INT32_MAX));
    // A negative result ends the stage with nothing printed.
    if (ReadRealignedSam(samPath, selection, s.depth, s.pileupPrefixes, hits, s.inversionSingles, s.inversionPairs,
                         s.delDupSingles, s.delDupPairs, maxLength, true) < 0)
        return;
    const unsigned minLen = unsigned(s.params->MinSVSize), maxLen = s.settings.maxSVSize;
    // This and the next four calls share one counter and one output, so reordering them can change
    // the records' order and numbering.
    printImpreciseInRange(s.inversionSingles, s.out, "INV", &s.impreciseCounter, minLen, maxLen, false, s.reference);
    printImpreciseInRange(s.inversionPairs, s.out, "INV", &s.impreciseCounter, minLen, maxLen, false, s.reference);
    printImpreciseDelDup(s.delDupSingles, s.out, &s.impreciseCounter, minLen, maxLen, s.reference);
    printImpreciseDelDup(s.delDupPairs, s.out, &s.impreciseCounter, minLen, maxLen, s.reference);
    printRealignedPointSvs(s.points, selection, hits, s.out, &s.impreciseCounter, s.groups, s.consumed,
                           (s.settings.types & svTypeFus) != 0, minLen, maxLen, s.reference);
}

}  // namespace tnsv
