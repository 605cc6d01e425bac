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
//   where it is named; names are told apart where they land, and without
//   case on a file system that folds it. The outputs it finds become
//   AlgoSettings::runOutputs, the files a script may not write.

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
#include "base/casefolding.h"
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

// The name of the file an output named `out` is opened by: "./-" for the
// file "-" (a writer that takes "-" as a file name), so that the calls that
// take "-" for standard output see a file.
std::string fileOfOutput(const std::string& out, bool dashIsStream)
{
    return dashIsStream ? out : fileNamed(out);
}

// The input `path` (an output, or an index name of one) names, by device and
// inode (`st` its stat) or by its spelling where names are compared without
// case; null for none.
const std::string* inputNamed(const std::string& path, const struct stat* st, const FilesRead& files)
{
    if (st)
        for (const auto& in : files.present)
            if (in.second.st_dev == st->st_dev && in.second.st_ino == st->st_ino)
                return &in.first;
    return files.namedBy(path);
}

// An index file an output gets, or removes as an old index of its name,
// that is a file the run reads (by whatever name or link, or spelling
// where case is folded) would be replaced or removed when the output is
// put in place.
void refuseReadIndex(const std::string& output, const std::string& index, const FilesRead& files)
{
    struct stat st;
    const bool exists = stat(index.c_str(), &st) == 0;
    const std::string* in = inputNamed(index, exists ? &st : nullptr, files);
    if (!in)
        return;
    fprintf(stderr, ERROR_FORMAT("Output file %s's index file %s is also an input of the run (%s)\n"),
            redactSecrets(output).c_str(), redactSecrets(index).c_str(), redactSecrets(*in).c_str());
    exitWith(1);
}

// An output (landing at `key`, its caseKey) named where readers look for
// the index of a file the run reads (`slots`) would be taken for that
// file's index by the next run, or by any tool, even when it has none yet.
void refuseIndexSlot(const std::string& output, const std::string& key, const std::map<std::string, IndexSlot>& slots)
{
    auto slot = slots.find(key);
    if (slot == slots.end())
        return;
    fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of an input of the run (%s)\n"),
            redactSecrets(output).c_str(), redactSecrets(slot->second.of).c_str());
    exitWith(1);
}

// The key two names are told one file by: where each lands, compared
// without case on a file system that folds it.
std::string landingKey(const std::string& path)
{
    return caseKey(diskName(path));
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

void FilesRead::add(const std::string& name, const struct stat& st)
{
    present.emplace_back(name, st);
    const std::string disk = diskName(name);
    if (comparedWithoutCase(disk))
        withoutCase.emplace(caseKey(disk), name);
}

const std::string* FilesRead::namedBy(const std::string& path) const
{
    if (withoutCase.empty())
        return nullptr;
    auto in = withoutCase.find(landingKey(path));
    return in == withoutCase.end() ? nullptr : &in->second;
}

namespace {

// Each output of `a` with its place among them: outputFiles() then
// derivedOutputFiles(), empty names included (they keep the places).
std::vector<std::pair<std::string, size_t>> outputsOf(const Algo* a)
{
    std::vector<std::string> outs = a->outputFiles();
    for (const std::string& derived : a->derivedOutputFiles())
        outs.push_back(derived);
    std::vector<std::pair<std::string, size_t>> placed;
    for (size_t k = 0; k < outs.size(); ++k)
        placed.emplace_back(outs[k], k);
    return placed;
}

// Notes the folders a file named `file` lands in: where the name's chain
// of links ends and, for a link, beside it (where its companions go); a
// descriptor's name (/dev/stdout) only where the file it is open on lies.
// A URL, a device, a pipe or a folder lands in none.
void noteFoldersOf(const std::string& file)
{
    struct stat st;
    if (file.empty() || file.find("://") != std::string::npos || (stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
        return;
    std::vector<std::string> at = {diskName(file)};
    if (!isStreamOutput(file))
        at.push_back(file);
    for (const std::string& name : at) {
        const size_t slash = name.rfind('/');
        noteOutputFolder(folderOf(name), slash == std::string::npos ? name : name.substr(slash + 1));
    }
}

}  // namespace

// Every folder an output, an index beside one or one named goes into is
// asked whether it folds case (base/casefolding.h) before any name is
// compared, and so is the folder of the file standard output is open on
// when an output goes there.
void DriverRun::noteOutputFolders() const
{
    bool toStandardOutput = false;
    for (const Algo* a : algos) {
        for (const auto& out : outputsOf(a)) {
            if (out.first.empty())
                continue;
            const bool stream = out.first == "-" && a->writesStandardOutput(out.second);
            toStandardOutput = toStandardOutput || stream || (out.first != "-" && isStandardOutput(out.first));
            if (!stream)
                noteFoldersOf(fileOfOutput(out.first, false));
            const std::string index = a->indexBeside(out.first, out.second);
            if (!index.empty())
                noteFoldersOf(index);
        }
        for (const std::string& index : a->namedIndexFiles())
            noteFoldersOf(index);
    }
    struct stat st;
    if (toStandardOutput && fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode))
        noteFoldersOf("/dev/stdout");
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
// checked, with its index names, there. In a folder that folds case, a
// name is all its spellings (Ref.fa is ref.fa), whatever inode each gets.
void DriverRun::checkOutputs()
{
    noteOutputFolders();
    const std::vector<std::string> read = baseFilesRead();
    FilesRead files;
    // Where readers look for the index of each file read, by landing key,
    // with that file.
    std::map<std::string, IndexSlot> slots;
    for (const std::string& in : read) {
        std::vector<std::string> names = {in};
        for (const std::string& index : inputIndexNames(in)) {
            names.push_back(index);
            slots.emplace(landingKey(index), IndexSlot{diskName(index), in});
        }
        for (const std::string& name : names) {
            struct stat st;
            if (stat(name.c_str(), &st) == 0)
                files.add(name, st);
        }
    }
    for (const std::string& fai : referenceIndexNames(opts.reference))
        slots.emplace(landingKey(fai), IndexSlot{diskName(fai), opts.reference});
    // Landing key -> the output there.
    std::map<std::string, WrittenOutput> written;
    checkWritten(files, written);
    // The index files beside each output (and, through a link, beside the
    // file it names), by landing key. Only the one the output gets must be
    // a name the file system takes: the others are removed when present,
    // and a name no file can have names none.
    std::map<std::string, IndexSlot> indexes;
    for (const auto& w : written) {
        const std::string made = w.second.algo->indexBeside(w.second.name, w.second.position);
        if (!made.empty())
            refuseLongName(w.second.name, made);
        for (const std::string& at : {w.second.name, w.second.disk})
            for (const std::string& index : indexFilesBeside(at)) {
                refuseReadIndex(w.second.name, index, files);
                indexes.emplace(landingKey(index), IndexSlot{diskName(index), w.second.name});
            }
    }
    for (const auto& w : written) {
        auto index = indexes.find(w.first);
        if (index != indexes.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of another output of the run (%s)\n"),
                    redactSecrets(w.second.name).c_str(), redactSecrets(index->second.of).c_str());
            exitWith(1);
        }
        refuseIndexSlot(w.second.name, w.first, slots);
    }
    checkNamedIndexes(files, slots, written, indexes);
    // What a script's own files may not be: each would be replaced as the
    // run's outputs are put in place.
    for (const auto& w : written)
        settings.runOutputs.emplace_back(w.second.disk, w.second.name);
    for (const auto& index : indexes)
        settings.runOutputs.emplace_back(index.second.disk, index.second.of);
    for (const auto& slot : slots)
        settings.inputIndexSlots.emplace_back(slot.second.disk, slot.second.of);
}

// Standard output open on a file the run reads ("-" as a BAM's writer takes
// it, sent there by ">>sample.bam" or "1<>ref.fa") would have the output
// written into it, as /dev/stdout named there would.
void DriverRun::refuseStandardOutputOnInput(const std::string& out, const FilesRead& files) const
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const std::string* in = inputNamed("/dev/stdout", &st, files);
    if (!in)
        return;
    fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"), redactSecrets(out).c_str(),
            redactSecrets(*in).c_str());
    fprintf(stderr, "Standard output, where %s goes, is open on that file: send it elsewhere\n",
            redactSecrets(out).c_str());
    exitWith(1);
}

// Every output of every algorithm, named by a word or derived, against the
// files read (`files`) and the outputs before it (`written`, filled here).
void DriverRun::checkWritten(const FilesRead& files, std::map<std::string, WrittenOutput>& written)
{
    for (Algo* a : algos) {
        for (const auto& placed : outputsOf(a)) {
            const std::string& out = placed.first;
            if (out.empty())
                continue;
            refuseLongName(out);
            const bool dashIsStream = out == "-" && a->writesStandardOutput(placed.second);
            claimStandardOutput(out, dashIsStream);
            if (dashIsStream)
                refuseStandardOutputOnInput(out, files);
            const std::string file = fileOfOutput(out, dashIsStream);
            // Before the written-in-place test: a link to an input is
            // written through, and would empty the input as it is read. A
            // device or pipe (/dev/null, standard output) replaces nothing.
            struct stat st;
            bool exists = !dashIsStream && stat(file.c_str(), &st) == 0;
            const int statError = errno;
            if (!exists && !dashIsStream && file.find("://") == std::string::npos && lstat(file.c_str(), &st) == 0 &&
                S_ISLNK(st.st_mode))
                refuseLinkWithoutEnd(file, statError);
            const bool replaced = exists && S_ISREG(st.st_mode);
            if (const std::string* in = dashIsStream ? nullptr : inputNamed(file, replaced ? &st : nullptr, files)) {
                fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"),
                        redactSecrets(out).c_str(), redactSecrets(*in).c_str());
                exitWith(1);
            }
            const bool inPlace = dashIsStream || writtenInPlace(file);
            if (inPlace && !writtenThroughLink(file)) {
                // Standard output keeps no data to index, but the index is
                // written all the same where "-" names it: "-.bai" in the
                // current folder, an output as any index.
                const std::string index = dashIsStream ? a->indexBeside(out, placed.second) : std::string();
                if (!index.empty())
                    standardOutputIndexes.emplace_back(a, index);
                continue;
            }
            const std::string disk = diskName(file);
            auto first = written.emplace(caseKey(disk), WrittenOutput{out, disk, a, placed.second});
            if (!first.second) {
                fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                        redactSecrets(out).c_str(), redactSecrets(first.first->second.name).c_str());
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
// no stream; two such outputs are one file, refused as any two are.
void DriverRun::claimStandardOutput(const std::string& out, bool dashIsStream)
{
    if (out == "-" ? !dashIsStream : !isStandardOutput(out))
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
void DriverRun::checkNamedIndexes(const FilesRead& files, const std::map<std::string, IndexSlot>& slots,
                                  const std::map<std::string, WrittenOutput>& written,
                                  std::map<std::string, IndexSlot>& indexes)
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
        const bool replaced = stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        if (const std::string* in = inputNamed(index, replaced ? &st : nullptr, files)) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also an input of the run (%s)\n"),
                    redactSecrets(index).c_str(), redactSecrets(*in).c_str());
            exitWith(1);
        }
        if (writtenInPlace(index))
            continue;
        const std::string key = landingKey(index);
        refuseIndexSlot(index, key, slots);
        auto other = written.find(key);
        if (other != written.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also another output of the run (%s)\n"),
                    redactSecrets(index).c_str(), redactSecrets(other->second.name).c_str());
            exitWith(1);
        }
        auto beside = indexes.find(key);
        std::vector<std::string> own = m.algo->outputFiles();
        if (beside != indexes.end() && std::find(own.begin(), own.end(), beside->second.of) == own.end()) {
            fprintf(stderr, ERROR_FORMAT("Output file %s is also an index file of another output of the run (%s)\n"),
                    redactSecrets(index).c_str(), redactSecrets(beside->second.of).c_str());
            exitWith(1);
        }
        refuseUnwritableFolder(index, stat(index.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
        if (beside == indexes.end())
            indexes.emplace(key, IndexSlot{diskName(index), m.owner});
    }
}

}  // namespace driverrun
