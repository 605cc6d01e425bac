#ifndef BASE_OUTPUTSTAGE_H
#define BASE_OUTPUTSTAGE_H

// Outputs appear only when complete. A writer asks stageOutput for the name
// to write an output under: a fresh file in the output's own folder, created
// exclusively, named ".tmp.", the run's tag (runtag.h) and ".", six random
// characters, "." and the output's own name (its last 200 bytes, so the
// extension still selects the format), after the run's lock file in that
// folder (runtag.h), which stays there, locked, while the run has any file
// staged in the folder: one descriptor per folder, whatever the number of
// outputs. An index written beside it gets its
// name from stageCompanion. When the file
// and its companions are whole, the writer calls completeOutput; until then
// nothing appears at the output's name, and a writer that gives up calls
// discardOutput.
//
// In a driver run (deferOutputCommits) the renames wait for the end of the
// run: commitOutputs renames every completed output into place in the order
// they were staged, discardOutputs (any failure) removes everything staged,
// and removeStagedOutputsNow does the same from a signal handler. Without a
// driver run, completeOutput renames at once.
//
// Putting an output in place removes, first, the index files a previous file
// of that name may have left (NAME.bai, .csi, .tbi, .idx, .crai, and for
// NAME.bam / NAME.cram also NAME.bai / NAME.crai), then renames the data,
// then its companions (a companion left empty was never written, and is
// removed instead), all under an exclusive lock on the folder: no index
// is ever older than the data beside it, and two runs writing one output
// leave one run's data with that run's index. A set with a name its
// folder does not take (an index 4 bytes past the longest name) is
// refused before any file of it moves, and in a driver run before any
// output of the run does: no data stands without its index. An existing
// output, or an index file beside it, that we may not write is refused
// when staging, as opening it for writing would be. An output named by a
// link to a regular file is staged beside that file and renamed onto it
// (the link stays); its companions go beside the link, where readers look
// for them. What is written where it is, not staged (writtenInPlace),
// comes back unchanged, and the other calls ignore it.

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

// What the staging calls throw: the catalogue text, and the errno behind it.
class OutputStageError : public std::runtime_error {
public:
    OutputStageError(const std::string& text, int code) : std::runtime_error(text), code(code) {}
    int code;
};

// True for outputs written directly at their names: standard output ("-"),
// URLs, and existing files that are not regular files (devices such as
// /dev/null, pipes, sockets, descriptor names such as /dev/stdout): a rename
// would replace them instead of writing to them. So are links to a regular
// file that cannot be staged beside it (its folder or the link's takes no
// new file, or the two lie on other file systems).
bool writtenInPlace(const std::string& path);

// True for standard output ("-"), for a descriptor's name (/dev/stdout,
// /dev/fd/N, whatever it was opened on) and for an existing output that is
// not a regular file once links are followed (a device such as /dev/null,
// a pipe, a socket): nothing keeps the data there, so no index is written
// beside it unless one is named.
bool isStreamOutput(const std::string& path);

// True for "-" and for a name of the file or pipe the process's standard
// output is (/dev/stdout, /dev/fd/1, the file it was redirected to); a
// device such as a terminal or /dev/null is not counted.
bool isStandardOutput(const std::string& path);

// The name a writer that takes "-" as the name of a file (the VCF writers)
// stages, opens and indexes it by: "./-" for "-", which the other calls
// here take for standard output; `path` itself else.
std::string fileNamed(const std::string& path);

// The name a path will have on disk, for telling whether two output or
// input names are one file: the real path when it exists, else the real
// path of its folder and its last component; for a link to no file yet,
// those of the name its chain of links ends at, where the file is made.
std::string diskName(const std::string& path);

// The index files beside an output at `path` (PATH.bai, .csi, .tbi, .idx,
// .crai; for PATH.bam and PATH.cram also PATH.bai and PATH.crai): where
// its own index goes, and what putting it in place removes as old.
std::vector<std::string> indexFilesBeside(const std::string& path);

// True when two outputs of one algorithm are one file on disk, so that the
// one put in place last would replace the other. Empty names and streams
// (standard output, /dev/null) are never the same file.
bool sameOutputFile(const std::string& a, const std::string& b);

// Partial files joined by a --merge run are counted as given: one named
// twice (by any name) would count its reads twice. Throws
// std::invalid_argument "NAME: partial file B is given more than once (A):
// give each partial file once".
void checkPartsGivenOnce(const std::string& name, const std::vector<std::string>& parts);

// The name to write `path` under. Throws OutputStageError "Failed to open
// file PATH, REASON" when the folder does not take a new file or an existing
// file there may not be written.
std::string stageOutput(const std::string& path);

// For an output written in place that is a regular file reached through a
// link (one writtenInPlace keeps there): a name staged like stageOutput's
// but never written, whose
// companions (stageCompanion) are put in place beside `path` by
// completeOutput of that name and removed by discardOutput or a failed run,
// so an index written while the data is does not outlive a failed run; the
// name itself is removed, not put in place. Empty for any other output.
std::string stageInPlaceCompanions(const std::string& path);

// The name to write the file `suffix` names beside a staged output under (an
// index: staged + ".bai" becomes path + ".bai"); created like stageOutput's.
std::string stageCompanion(const std::string& staged, const std::string& suffix);

// How a write failure names a file written for `output`: the output, and the
// part in the run directory when it is one ("out.bam (its part P)"), so a full
// disk is reported against what the user asked for and where it ran out.
std::string partOfOutput(const std::string& output, const std::string& part);

// The output a staged name stands for (its final path); the path itself
// when it is no staged name. Messages about a file being written name this.
std::string outputOfStaged(const std::string& path);

// The name holding what the run has written for the output `path` so far:
// the staged name of the newest output staged for `path` (by that very
// string) that is neither put in place nor removed yet, whether still being
// written or complete and waiting for the end of the run; `path` itself
// when there is none (never staged, written in place, already put in
// place). A step that reads back an output made earlier in the same run,
// such as an intermediate file joined at the end, opens this name: the
// output's own name holds nothing until the run ends.
std::string stagedPathFor(const std::string& path);

// Opens `path` for writing, truncating it: a descriptor (close-on-exec) or
// -1 with errno. Other paths are created when missing (mode 0666 less the
// umask); a staged name never is, and never through a link: it exists from
// stageOutput or stageCompanion until it is removed, and a run ending on
// another thread must not find it made again. Writers of staged names open
// them only through this.
int openForWriting(const std::string& path);

// A stream on openForWriting(path) (`mode` as for fdopen), or standard
// output for "-"; null with errno set.
FILE* openOutputStream(const std::string& path, const char* mode = "wb");

// Closes a stream of openOutputStream: standard output is only flushed, so
// that what the run prints there later (another report) still goes out.
// 0, or EOF with errno set.
int closeOutputStream(FILE* f);

// fopen of a staged output for writing: stageOutput, then openForWriting
// (the path itself when it is written in place). Null with errno set when
// the output cannot be staged or opened. Complete it with completeOutput of
// either name.
FILE* openStagedFile(const std::string& path, const char* mode = "w");

// The staged output and its companions are whole. `staged` is the staged
// name, or the output's own path (its oldest output still being written).
void completeOutput(const std::string& staged);

// Removes the staged output and its companions now; `staged` as for
// completeOutput.
void discardOutput(const std::string& staged);

// One staged output for code that writes it in one scope: the name comes
// from stageOutput, and the output is discarded unless complete() was
// called.
class StagedOutput {
public:
    explicit StagedOutput(const std::string& path) : staged(stageOutput(path)) {}
    ~StagedOutput()
    {
        if (!completed)
            discardOutput(staged);
    }
    StagedOutput(const StagedOutput&) = delete;
    StagedOutput& operator=(const StagedOutput&) = delete;

    const std::string& name() const { return staged; }
    void complete()
    {
        completed = true;
        completeOutput(staged);
    }

private:
    std::string staged;
    bool completed = false;
};

// A driver run's set-up: until deferOutputCommits no output may be made
// (staging, or opening any file for writing, throws std::logic_error), so
// that nothing is written before the outputs are checked against the
// run's inputs; anything staged anyway is never put in place before
// commitOutputs.
void holdOutputs();

// From now on completed outputs wait for commitOutputs or discardOutputs;
// outputs may be made again after holdOutputs.
void deferOutputCommits();

// Puts every completed output in place, in staging order; an output staged
// but never completed is removed. Throws std::runtime_error after removing
// what is left when a rename fails.
void commitOutputs();

// Removes every staged output and companion.
void discardOutputs();

// discardOutputs with async-signal-safe calls only, for a signal handler.
// A staged file being made on another thread (with the run's signals
// blocked there, runsignals.h) is waited for and removed too; none is made
// after it.
void removeStagedOutputsNow();

// Removes the staged files (outputs and their companions) that runs which
// have ended left for `outputs` (the run's output paths, the index files
// beside them included), as a run killed by SIGKILL leaves them: those
// whose names carry the tag of a run that no longer runs (runtag.h) and
// whose run's lock file in their folder no run holds (nor a lock on the
// file itself, as runs of an earlier release held), and the lock files of
// such runs in those folders. A file of a run still running (its lock
// held, whatever the tag says), of another host or of a name without a tag
// stays. Returns the paths removed.
std::vector<std::string> removeStagedFilesOfEndedRuns(const std::vector<std::string>& outputs);

// discardOutputs for an exit that cannot unwind, after any staging under
// way on another thread; no output is staged after it.
void removeStagedOutputsForExit();

#endif
