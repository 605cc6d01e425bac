// The files of a run, checked in set-up before anything is opened for
// writing (DriverRun's part; driver_internal.h declares it):
// - what the run may read (baseFilesRead): its own inputs, each algorithm's
//   declared inputs and the words of a segment that name none of its
//   outputs, each with the index files beside it (and where readers look
//   for those);
// - checkInputs: no algorithm's declared input is a pipe, device or
//   socket, and none is given twice in a set read as one;
// - checkOutputs: every output (named by a word, derived, or named as an
//   index file) and every index file it gets replaces no file the run
//   reads, is named as no input's index file, is no other output nor an
//   index file of one, is the only one on standard output, and can be made
//   where it is named. The outputs it finds become AlgoSettings::runOutputs,
//   the files a script may not write.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "base/errfmt.h"
#include "base/inputfile.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "driver/driver_internal.h"

namespace driverrun {

namespace {

// Where the reference's index is looked for: REF.fai, else REF without its
// last extension and ".fai".
std::vector<std::string> referenceIndexNames(const std::string& reference)
{
    if (reference.empty())
        return {};
    std::vector<std::string> names = {reference + ".fai"};
    size_t dot = reference.rfind('.');
    if (dot != std::string::npos && reference.find('/', dot) == std::string::npos)
        names.push_back(reference.substr(0, dot) + ".fai");
    return names;
}

// What the readers of a file take it for, which decides where they look for
// its index.
enum class InputKind {
    kOther,  // read without an index (a table, a BED, a model), or an index
    kBam,
    kCram,
    kCompressed,     // gzip or BGZF, a VCF's or another table's
    kCompressedVcf,  // a bgzipped VCF, whose reader takes a .idx too
    kVcf,            // a plain VCF
    kFasta,
};

bool hasSuffix(const std::string& s, const char* tail)
{
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A file that cannot be read now (not made yet, no permission): its kind as
// its name tells.
InputKind kindByName(const std::string& path)
{
    if (hasSuffix(path, ".bam"))
        return InputKind::kBam;
    if (hasSuffix(path, ".cram"))
        return InputKind::kCram;
    for (const char* vcf : {".vcf.gz", ".vcf.bgz", ".gvcf.gz", ".gvcf.bgz"})
        if (hasSuffix(path, vcf))
            return InputKind::kCompressedVcf;
    for (const char* compressed : {".gz", ".bgz", ".bcf"})
        if (hasSuffix(path, compressed))
            return InputKind::kCompressed;
    if (hasSuffix(path, ".vcf") || hasSuffix(path, ".gvcf"))
        return InputKind::kVcf;
    for (const char* fasta : {".fa", ".fasta", ".fna"})
        if (hasSuffix(path, fasta))
            return InputKind::kFasta;
    return InputKind::kOther;
}

// The kind of a file by its first bytes, as the readers tell it: CRAM by
// its magic, then what a gzip or BGZF stream holds (a BAM, a VCF, an
// index), a plain VCF by its first header line, a FASTA by its '>'. Only a
// regular file is opened (a FIFO would block, a device never end).
InputKind inputKind(const std::string& path)
{
    if (path.find("://") != std::string::npos)
        return InputKind::kOther;  // no index of it lies here
    for (const char* index : {".bai", ".csi", ".tbi", ".idx", ".crai", ".fai", ".gzi"})
        if (hasSuffix(path, index))
            return InputKind::kOther;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return kindByName(path);
    if (!S_ISREG(st.st_mode))
        return InputKind::kOther;
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return kindByName(path);
    char raw[4] = {};
    if (pread(fd, raw, sizeof raw, 0) == static_cast<ssize_t>(sizeof raw) && memcmp(raw, "CRAM", 4) == 0) {
        close(fd);
        return InputKind::kCram;
    }
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        return kindByName(path);
    }
    char head[16] = {};
    const int got = gzread(gz, head, sizeof head);
    const bool compressed = got > 0 && !gzdirect(gz);
    gzclose(gz);
    const std::string text(head, got > 0 ? static_cast<size_t>(got) : 0);
    const bool vcf = text.compare(0, 16, "##fileformat=VCF") == 0;
    if (compressed) {
        if (text.compare(0, 4, std::string("BAM\1", 4)) == 0)
            return InputKind::kBam;
        if (text.compare(0, 4, std::string("TBI\1", 4)) == 0 || text.compare(0, 4, std::string("CSI\1", 4)) == 0)
            return InputKind::kOther;
        return vcf ? InputKind::kCompressedVcf : InputKind::kCompressed;
    }
    if (vcf)
        return InputKind::kVcf;
    return !text.empty() && text[0] == '>' ? InputKind::kFasta : InputKind::kOther;
}

// The index files an aligner (bwa, bwa-mem2) reads beside the reference.
const char* const kAlignerIndexSuffixes[] = {".amb", ".ann", ".bwt", ".pac", ".sa", ".0123", ".bwt.2bit.64"};

// An output named by a link that is written through it where it is, not
// staged beside the file it names (writtenInPlace): its data still lands
// in a regular file, or one made where the link's chain ends, and is
// checked as any output there. Devices, pipes and descriptor names are not.
bool writtenThroughLink(const std::string& out)
{
    struct stat st;
    return out.find("://") == std::string::npos && lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
           !isStreamOutput(out);
}

// True when no file can be made under `path`: a name in it is longer than
// NAME_MAX, or the whole is PATH_MAX long or longer.
bool nameTooLong(const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return true;
    for (size_t from = 0; from <= path.size();) {
        size_t slash = path.find('/', from);
        size_t end = slash == std::string::npos ? path.size() : slash;
        if (end - from > NAME_MAX)
            return true;
        from = end + 1;
    }
    return false;
}

[[noreturn]] void refuseTooLong(const std::string& output, const std::string& index)
{
    std::string file = index.empty() ? "Output file " + redactSecrets(output)
                                     : "Output file " + redactSecrets(output) + "'s index file " + redactSecrets(index);
    fprintf(stderr, ERROR_FORMAT("%s: %s (a name in a path has at most %d bytes, a path at most %d)\n"), file.c_str(),
            strerror(ENAMETOOLONG), NAME_MAX, PATH_MAX - 1);
    exitWith(1);
}

// An output's own name, and the index name it gets, must be one the file
// system takes: otherwise the run fails only as its outputs are put in
// place, after all its work. URLs and standard output name no file here.
void refuseLongName(const std::string& output, const std::string& index = std::string())
{
    const std::string& name = index.empty() ? output : index;
    if (name == "-" || name.find("://") != std::string::npos || !nameTooLong(name))
        return;
    refuseTooLong(output, index);
}

// An index file an output gets, or removes as an old index of its name,
// that is a file the run reads (by whatever name or link) would be
// replaced or removed when the output is put in place.
void refuseReadIndex(const std::string& output, const std::string& index,
                     const std::vector<std::pair<std::string, struct stat>>& present)
{
    struct stat st;
    if (stat(index.c_str(), &st) != 0)
        return;
    for (const auto& in : present)
        if (in.second.st_dev == st.st_dev && in.second.st_ino == st.st_ino) {
            fprintf(stderr, ERROR_FORMAT("Output file %s's index file %s is also an input of the run (%s)\n"),
                    redactSecrets(output).c_str(), redactSecrets(index).c_str(), redactSecrets(in.first).c_str());
            exitWith(1);
        }
}

// An output (disk name `disk`) named where readers look for the index of a
// file the run reads (`slots`) would be taken for that file's index by the
// next run, or by any tool, even when it has none yet.
void refuseIndexSlot(const std::string& output, const std::string& disk,
                     const std::map<std::string, std::string>& slots)
{
    auto slot = slots.find(disk);
    if (slot == slots.end())
        return;
    fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of an input of the run (%s)\n"),
            redactSecrets(output).c_str(), redactSecrets(slot->second).c_str());
    exitWith(1);
}

// The folder `path` lies in, as it is named: "." for a bare name.
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

// Why no new file can be made in `folder`: ENOTDIR when it is no folder
// (access() would say "Permission denied" of a file), else what access()
// says (ENOENT when it is missing); 0 when one can.
int folderRefusesFiles(const std::string& folder)
{
    struct stat st;
    if (stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return ENOTDIR;
    return access(folder.c_str(), W_OK | X_OK) != 0 ? errno : 0;
}

// An output that is a folder, or lies in a folder that is missing, is no
// folder or takes no new file, would fail only once the run has worked for
// it.
void refuseUnwritableFolder(const std::string& out, bool isFolder)
{
    const std::string folder = folderOf(out);
    const int problem = isFolder ? EISDIR : folderRefusesFiles(folder);
    if (!problem)
        return;
    fprintf(stderr, ERROR_FORMAT("Failed to open file %s, %s\n"), shownPath(out).c_str(), strerror(problem));
    if (problem == ENOENT)
        fprintf(stderr, "The output's folder %s does not exist: make it first (mkdir -p %s)\n",
                shownPath(folder).c_str(), shownShellWord(folder).c_str());
    exitWith(1);
}

// An output named by a link that leads to no file: a loop of links, or a
// chain that ends where no file can be made (its folder missing, no folder,
// closed to us). The writer's open would fail only once the run has worked
// for it, with a line that names neither. `err` is what stat said of `out`.
void refuseLinkWithoutEnd(const std::string& out, int err)
{
    if (err == ELOOP) {
        fprintf(stderr, ERROR_FORMAT("Failed to open file %s, %s\n"), shownPath(out).c_str(), strerror(err));
        fprintf(stderr,
                "The output %s is a loop of symbolic links (or a chain of more than 40): point it at a file, or "
                "name another output\n",
                shownPath(out).c_str());
        exitWith(1);
    }
    // A descriptor's name (/dev/fd/N) is opened as it is.
    if (isStreamOutput(out))
        return;
    // The folder as a command takes it ("nodir", not "./nodir").
    std::string folder = folderOf(diskName(out));
    while (folder.compare(0, 2, "./") == 0 && folder.size() > 2)
        folder.erase(0, 2);
    const int problem = folderRefusesFiles(folder);
    if (!problem)
        return;
    fprintf(stderr, ERROR_FORMAT("Failed to open file %s, %s\n"), shownPath(out).c_str(), strerror(problem));
    if (problem == ENOENT)
        fprintf(stderr,
                "The output %s is a symbolic link: its folder %s, where the link ends, does not exist: make it "
                "first (mkdir -p %s)\n",
                shownPath(out).c_str(), shownPath(folder).c_str(), shownShellWord(folder).c_str());
    exitWith(1);
}

}  // namespace

std::vector<std::string> inputIndexNames(const std::string& path)
{
    std::vector<std::string> names;
    const size_t slash = path.rfind('/'), dot = path.rfind('.');
    const bool extension = dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = extension ? path.substr(0, dot) : std::string();
    // PATH.EXT, and where readers try it too, the name with its last
    // extension replaced (samtools and bcftools try tumor.csi, dbsnp.vcf.csi
    // before tumor.bam.bai, dbsnp.vcf.gz.tbi).
    auto bothForms = [&](const char* suffix) {
        names.push_back(path + suffix);
        if (extension)
            names.push_back(stem + suffix);
    };
    switch (inputKind(path)) {
    case InputKind::kBam:
        bothForms(".bai");
        bothForms(".csi");
        break;
    case InputKind::kCram:
        // samtools takes a .csi before the .crai; the driver a .bai too.
        bothForms(".crai");
        bothForms(".csi");
        names.push_back(path + ".bai");
        break;
    case InputKind::kCompressedVcf:
        // The VCF reader takes PATH.idx before PATH.tbi.
        names.push_back(path + ".idx");
        bothForms(".tbi");
        bothForms(".csi");
        break;
    case InputKind::kCompressed:
        bothForms(".tbi");
        bothForms(".csi");
        break;
    case InputKind::kVcf:
        // Read through PATH.idx, or PATH.tbi where that is missing.
        names.push_back(path + ".idx");
        names.push_back(path + ".tbi");
        break;
    case InputKind::kFasta:
        names = referenceIndexNames(path);
        break;
    case InputKind::kOther:
        break;
    }
    return names;
}

// The files the run reads whatever its algorithms: reference and its
// index, inputs, intervals and tables (their index files are added by
// checkOutputs).
std::vector<std::string> DriverRun::runInputs() const
{
    std::vector<std::string> inputs = opts.qualCalTables;
    if (!opts.reference.empty())
        inputs.push_back(opts.reference);
    for (const std::string& fai : referenceIndexNames(opts.reference))
        inputs.push_back(fai);
    for (const std::string& in : opts.inputs)
        inputs.push_back(in);
    for (const std::string& index : opts.inputIndexes)
        if (!index.empty())
            inputs.push_back(index);
    if (opts.intervals && !opts.intervals->getPath().empty())
        inputs.push_back(opts.intervals->getPath());
    inputs.insert(inputs.end(), optionFiles.begin(), optionFiles.end());
    return inputs;
}

// The words of segment s that may name files it reads: every word but one
// for each output a word names (Algo::outputFiles: its own word, or an
// option word "--name=OUTPUT"), and the value after '=' of an option word.
// Which of two equal words is dropped does not matter: the one kept names
// the same file. A word equal to a derived output is kept, since no word
// names that output.
std::vector<std::string> DriverRun::wordInputs(size_t s) const
{
    std::vector<std::string> words(segmentArgv(s) + 1, segmentArgv(s) + std::max(segmentWords(s), 1));
    std::vector<bool> dropped(words.size(), false);
    auto optionValue = [](const std::string& word) {
        size_t eq = word.find('=');
        return word.size() > 1 && word[0] == '-' && eq != std::string::npos ? word.substr(eq + 1) : std::string();
    };
    for (const std::string& out : algos[s]->outputFiles()) {
        if (out.empty())
            continue;
        size_t own = words.size();
        for (size_t w = 0; w < words.size() && own == words.size(); ++w)
            if (!dropped[w] && words[w] == out)
                own = w;
        for (size_t w = 0; w < words.size() && own == words.size(); ++w)
            if (!dropped[w] && optionValue(words[w]) == out)
                own = w;
        if (own < words.size())
            dropped[own] = true;
    }
    std::vector<std::string> inputs;
    for (size_t w = 0; w < words.size(); ++w) {
        if (dropped[w])
            continue;
        inputs.push_back(words[w]);
        std::string value = optionValue(words[w]);
        if (!value.empty())
            inputs.push_back(value);
    }
    return inputs;
}

// Every file the run may read, without the index files beside each: the
// run's own inputs, each algorithm's declared inputs (Algo::inputFiles:
// files inside option values, parameter files and settings included),
// every word of a segment that does not stand for one of its outputs, and
// when an algorithm runs an aligner over the reference, the aligner's
// index files beside it that exist.
std::vector<std::string> DriverRun::baseFilesRead() const
{
    std::vector<std::string> files;
    for (const std::string& in : runInputs())
        if (!in.empty())
            files.push_back(in);
    for (size_t s = 0; s < algos.size() && s < segments.size(); ++s) {
        for (const std::string& in : algos[s]->inputFiles())
            if (!in.empty())
                files.push_back(in);
        for (const std::string& in : wordInputs(s))
            if (!in.empty())
                files.push_back(in);
    }
    bool aligner = false;
    for (const Algo* a : algos)
        aligner = aligner || a->runsAlignerOnReference();
    for (const char* suffix : kAlignerIndexSuffixes) {
        struct stat st;
        const std::string index = opts.reference + suffix;
        if (aligner && !opts.reference.empty() && stat(index.c_str(), &st) == 0)
            files.push_back(index);
    }
    return files;
}

// What the algorithms declare they read: no pipe, device or socket (it
// would block in open or be blamed as a damaged file) but a pipe for what
// is read once from front to back, and no file twice in a list read as one
// set.
void DriverRun::checkInputs()
{
    for (const Algo* a : algos) {
        const std::vector<std::string> streamed = a->streamedInputFiles();
        for (const std::string& in : a->inputFiles()) {
            if (std::find(streamed.begin(), streamed.end(), in) != streamed.end())
                refuseUnstreamableInput(in);
            else
                refuseUnseekableInput(in);
        }
        for (const std::vector<std::string>& set : a->distinctInputSets())
            checkInputsGivenOnce(a->name, set);
    }
}

// Outputs are checked before anything is opened for writing. One that names
// a file the run reads (baseFilesRead: reference, inputs, their indexes,
// intervals, tables, every file an algorithm declares it reads, any file an
// algorithm's words name) would replace it when it is put in place; so
// would an index file it gets, and one it removes as an old index of its
// name would be gone; one named where a reader looks for an input's index
// (inputIndexNames: by what the input is, tumor.bam's tumor.bam.bai and
// tumor.csi, dbsnp.vcf.gz's dbsnp.vcf.tbi), whether or not that index
// exists yet, would be read as that index by the next run over the input,
// or by samtools and bcftools; two outputs that are one file, of one
// algorithm or of two, would keep only the last, and two on standard
// output would interleave; one named as another's index file would be
// replaced by that index or removed as an old one; one that is a folder,
// lies in a folder that is missing or takes no new file, is a link that
// leads to no such folder or round in a loop, or whose name, or that of
// the index its writer makes, no file system takes, would fail only once
// the run has worked for it. An output named by a link is where the link's
// chain ends (diskName), whether or not a file is there yet, and is
// checked, with its index names, there.
void DriverRun::checkOutputs()
{
    const std::vector<std::string> read = baseFilesRead();
    std::vector<std::pair<std::string, struct stat>> present;
    // Where readers look for the index of each file read, by disk name,
    // with that file.
    std::map<std::string, std::string> slots;
    for (const std::string& in : read) {
        std::vector<std::string> names = {in};
        for (const std::string& index : inputIndexNames(in)) {
            names.push_back(index);
            slots.emplace(diskName(index), in);
        }
        for (const std::string& name : names) {
            struct stat st;
            if (stat(name.c_str(), &st) == 0)
                present.emplace_back(name, st);
        }
    }
    for (const std::string& fai : referenceIndexNames(opts.reference))
        slots.emplace(diskName(fai), opts.reference);
    // diskName -> output and the algorithm writing it.
    std::map<std::string, std::pair<std::string, const Algo*>> written;
    checkWritten(present, written);
    // The index files beside each output (and, through a link, beside the
    // file it names), by disk name. Only the one the output gets must be a
    // name the file system takes: the others are removed when present, and
    // a name no file can have names none.
    std::map<std::string, std::string> indexes;
    for (const auto& w : written) {
        const std::string made = w.second.second->indexBeside(w.second.first);
        if (!made.empty())
            refuseLongName(w.second.first, made);
        for (const std::string& at : {w.second.first, w.first})
            for (const std::string& index : indexFilesBeside(at)) {
                refuseReadIndex(w.second.first, index, present);
                indexes.emplace(diskName(index), w.second.first);
            }
    }
    for (const auto& w : written) {
        auto index = indexes.find(w.first);
        if (index != indexes.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of another output of the run (%s)\n"),
                    redactSecrets(w.second.first).c_str(), redactSecrets(index->second).c_str());
            exitWith(1);
        }
        refuseIndexSlot(w.second.first, w.first, slots);
    }
    checkNamedIndexes(present, slots, written, indexes);
    // What a script's own files may not be: each would be replaced as the
    // run's outputs are put in place.
    for (const auto& w : written)
        settings.runOutputs.emplace_back(w.first, w.second.first);
    for (const auto& index : indexes)
        settings.runOutputs.push_back(index);
    settings.inputIndexSlots.assign(slots.begin(), slots.end());
}

// Every output of every algorithm, named by a word or derived, against the
// files read (`present`) and the outputs before it (`written`, filled here).
void DriverRun::checkWritten(const std::vector<std::pair<std::string, struct stat>>& present,
                             std::map<std::string, std::pair<std::string, const Algo*>>& written)
{
    for (Algo* a : algos) {
        std::vector<std::string> outs = a->outputFiles();
        for (const std::string& derived : a->derivedOutputFiles())
            outs.push_back(derived);
        for (const std::string& out : outs) {
            if (out.empty())
                continue;
            refuseLongName(out);
            claimStandardOutput(out, a->writesStandardOutput(out));
            // Before the written-in-place test: a link to an input is
            // written through, and would empty the input as it is read. A
            // device or pipe (/dev/null, standard output) replaces nothing.
            struct stat st;
            bool exists = stat(out.c_str(), &st) == 0;
            const int statError = errno;
            if (!exists && out.find("://") == std::string::npos && lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
                refuseLinkWithoutEnd(out, statError);
            bool replaced = exists && S_ISREG(st.st_mode);
            for (const auto& in : present)
                if (replaced && in.second.st_dev == st.st_dev && in.second.st_ino == st.st_ino) {
                    fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"),
                            redactSecrets(out).c_str(), redactSecrets(in.first).c_str());
                    exitWith(1);
                }
            const bool inPlace = writtenInPlace(out);
            if (inPlace && !writtenThroughLink(out)) {
                // Standard output keeps no data to index, but the index is
                // written all the same where "-" names it: "-.bai" in the
                // current folder, an output as any index.
                const std::string index =
                    out == "-" && a->writesStandardOutput(out) ? a->indexBeside(out) : std::string();
                if (!index.empty())
                    standardOutputIndexes.emplace_back(a, index);
                continue;
            }
            auto first = written.emplace(diskName(out), std::make_pair(out, a));
            if (!first.second) {
                fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                        redactSecrets(out).c_str(), redactSecrets(first.first->second.first).c_str());
                exitWith(1);
            }
            if (!inPlace || (exists && S_ISDIR(st.st_mode)))
                refuseUnwritableFolder(out, exists && S_ISDIR(st.st_mode));
        }
    }
}

// A second output on standard output ("-" where the output's writer takes
// it so, or a name of what standard output is: /dev/stdout, the file it was
// sent to) would interleave with the first. A writer that takes "-" as a
// file name (the VCF writers) writes a file called "-", which competes with
// no stream, but two such outputs are one file: the first takes it, the
// next is refused as another output.
void DriverRun::claimStandardOutput(const std::string& out, bool dashIsStream)
{
    if (out == "-" && !dashIsStream) {
        if (dashFileTaken) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                    shownPath(out).c_str(), shownPath(out).c_str());
            exitWith(1);
        }
        dashFileTaken = true;
        return;
    }
    if (out != "-" && !isStandardOutput(out))
        return;
    if (settings.standardOutput.empty()) {
        settings.standardOutput = out;
        return;
    }
    fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"), shownPath(out).c_str(),
            shownPath(settings.standardOutput).c_str());
    fprintf(stderr, "Both are standard output, which takes one output of a run: name a file for the other\n");
    exitWith(1);
}

// An index named for an output (`output_index_file`), and the one an
// output on standard output gets ("-.bai"), is written like the output: it
// may not be an input nor named as an input's index (the next run over
// that input would read ours) nor another output or an index another
// output puts beside itself, and its folder must take it.
void DriverRun::checkNamedIndexes(const std::vector<std::pair<std::string, struct stat>>& present,
                                  const std::map<std::string, std::string>& slots,
                                  const std::map<std::string, std::pair<std::string, const Algo*>>& written,
                                  std::map<std::string, std::string>& indexes)
{
    // Each index with its algorithm and the output it belongs to.
    struct Made {
        const Algo* algo;
        std::string index, owner;
    };
    std::vector<Made> made;
    for (const Algo* a : algos) {
        const std::vector<std::string> own = a->outputFiles();
        for (const std::string& index : a->namedIndexFiles())
            made.push_back({a, index, own.empty() ? index : own.front()});
    }
    for (const auto& dash : standardOutputIndexes)
        made.push_back({dash.first, dash.second, "-"});
    for (const Made& m : made) {
        const std::string& index = m.index;
        refuseLongName(index);
        claimStandardOutput(index, true);
        struct stat st;
        if (stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            for (const auto& in : present)
                if (in.second.st_dev == st.st_dev && in.second.st_ino == st.st_ino) {
                    fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"),
                            redactSecrets(index).c_str(), redactSecrets(in.first).c_str());
                    exitWith(1);
                }
        if (writtenInPlace(index))
            continue;
        std::string disk = diskName(index);
        refuseIndexSlot(index, disk, slots);
        auto other = written.find(disk);
        if (other != written.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                    redactSecrets(index).c_str(), redactSecrets(other->second.first).c_str());
            exitWith(1);
        }
        auto beside = indexes.find(disk);
        std::vector<std::string> own = m.algo->outputFiles();
        if (beside != indexes.end() && std::find(own.begin(), own.end(), beside->second) == own.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of another output of the run (%s)\n"),
                    redactSecrets(index).c_str(), redactSecrets(beside->second).c_str());
            exitWith(1);
        }
        refuseUnwritableFolder(index, stat(index.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        if (beside == indexes.end())
            indexes.emplace(disk, m.owner);
    }
}

}  // namespace driverrun
