/*
 * Prepares a variant-calling run, collects its shards' output and closes it. The constructor seeds
 * the header with contigs, reference and samples and enables the default annotations; option
 * parsing then adjusts keys, thresholds and emit mode. init turns those settings into annotators,
 * completes the header and opens the output, so settings changed after it do not reach the written
 * header. During the run mergeResult appends the temporary part of each shard, and finish closes
 * the writer. A merge run leaves init early and joins its parts in finish instead.
 */
#include "algo/vcalgo/variantcallalgo.h"

#include <strings.h>

#include <cassert>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>

#include <unistd.h>

#include "algo/annotator/annotator/annotationregistry.h"
#include "algo/algo/optionparser.h"
#include "algo/annotator/annotator/annotator.h"
#include "algo/vcalgo/givenalleles.h"
#include "base/inputfile.h"
#include "base/numeric.h"
#include "base/redact.h"
#include "readdata/reference/fahandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/io/iohandle.h"
#include "readdata/window/readcache.h"
#include "readdata/vcf/commandlineheader.h"
#include "readdata/vcf/vcfcache.h"

namespace {

// The constructor enables these and ignores the result, so a key the registry does not know is
// skipped silently. They are a starting set that the word "none" in parseAnnotations clears.
const char* const kDefaultInfoKeys[] = {
    "AC",
    "AF",
    "AN",
    "DP",
    "MLEAC",
    "MLEAF",
    "MQ",
    "MQ0",
    "QD",
    "FS",
    "SOR",
    "BaseQRankSum",
    "ClippingRankSum",
    "MQRankSum",
    "ReadPosRankSum",
    "InbreedingCoeff",
    "ExcessHet",
};

// The sample names of the merged read inputs, in their order.
std::vector<std::string> inputSamples(const AlgoSettings* settings)
{
    std::vector<std::string> names;
    // A merge run has no reads, which gives an empty list. A null name becomes an empty string, so
    // the names after it keep their positions.
    if (settings->reads && settings->reads->inputSet)
        for (const char* s : settings->reads->inputSet->samples)
            names.push_back(s ? s : "");
    return names;
}

}  // namespace

int parseEmitMode(const char* word)
{
    // The index is returned as the mode, so the order must match the values of EmitMode: "GVCF"
    // matches at index 3, which is EMIT_GVCF.
    static const char* const words[] = {"variant", "confident", "all", "gvcf"};
    for (int i = 0; i < 4; ++i)
        if (word && strcasecmp(word, words[i]) == 0)
            return i;
    return -1;
}

VariantCallAlgo::VariantCallAlgo(AlgoSettings* settings, const char* name) : Algo(settings, name)
{
    // A help run gets no header lines and no default annotations; init leaves early for it too.
    if (settings->jobMode == JOB_HELP)
        return;
    if (settings->ref) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        settings->ref->getContigs(contigs, index);
        const std::string& refPath = settings->ref->path();
        const char* assembly = guessAssembly(refPath.c_str());
        for (const Contig& c : contigs) {
            char length[32];
            snprintf(length, sizeof(length), "%d", static_cast<int>(c.length));
            header.addItem("contig", c.name, "length", length, "assembly", assembly, (const char*)nullptr);
        }
        std::string url = "file://" + refPath;
        header.addMeta("reference", url.c_str());
    }
    for (const std::string& s : inputSamples(settings))
        header.addSample(s.c_str());
    for (const char* key : kDefaultInfoKeys)
        enableInfoAnnotation(key);
}

VariantCallAlgo::~VariantCallAlgo()
{
    delete dbsnp;
    delete given;
    for (Annotator* a : annotators)
        delete a;
}

// Looks for known substrings in the whole path, directories included, and the first test that
// matches wins: "/hg19/b37.fa" gives hg19. Both hg38 tests are needed, because "hg38" does not
// contain "h38" while "GRCh38" does. The result only labels the contig lines, and a path without a
// match gives "unknown".
const char* VariantCallAlgo::guessAssembly(const char* path)
{
    if (strstr(path, "hg18"))
        return "hg18";
    if (strstr(path, "hg19"))
        return "hg19";
    if (strstr(path, "b36"))
        return "b36";
    if (strstr(path, "b37") || strstr(path, "v37"))
        return "b37";
    if (strstr(path, "hg38") || strstr(path, "h38"))
        return "hg38";
    return "unknown";
}

void VariantCallAlgo::printUsage(const OptionParser& parser) const
{
    fprintf(stderr,
            "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
            "         --algo %s [algo_options] output.vcf[.gz]\n\n",
            name.c_str(), name.c_str());
    fprintf(stderr, "Options for %s:\n", name.c_str());
    parser.print(stderr);
}

bool VariantCallAlgo::takeOutputArguments(int argc, char** argv, bool merge)
{
    outputPath = outputArgument(*this, argc, argv, merge);
    if (merge) {
        if (settings->jobMode != JOB_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        // At least two arguments must remain: the output and one part. With argc 10 and optind 7,
        // argv[7] is the output and the two parts start at argv[8].
        if (argc - optind < 2)
            throw std::invalid_argument(name + ": no partial files for merge");
        mergePartialFiles(argc - optind - 1, argv + optind + 1);
        return true;
    }
    if (!settings->ref)
        throw std::invalid_argument(name +
                                    (settings->reads ? ": missing reference" : ": missing reference and bam input"));
    if (!settings->reads)
        throw std::invalid_argument(name + ": missing bam input");
    return false;
}

void VariantCallAlgo::setCommandLine(int argc, char** argv)
{
    addCommandLineHeader(quotedHeaderValue(Algo::commandLine(settings, argc, argv)));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& quotedCommandLine)
{
    ::addCommandLineHeader(header, name, quotedCommandLine);
}

bool VariantCallAlgo::enableInfoAnnotation(const char* key)
{
    if (!AnnotationRegistry::findInfo(key))
        return false;
    infoKeys.insert(key);
    return true;
}

bool VariantCallAlgo::enableFormatAnnotation(const char* key)
{
    if (!AnnotationRegistry::findFormat(key))
        return false;
    formatKeys.insert(key);
    return true;
}

bool VariantCallAlgo::disableInfoAnnotation(const char* key)
{
    // The test is against the registry, not the enabled set, so disabling a known key that is not
    // enabled still counts as success.
    if (!AnnotationRegistry::infoKeys().count(key))
        return false;
    infoKeys.erase(key);
    return true;
}

bool VariantCallAlgo::disableFormatAnnotation(const char* key)
{
    if (!AnnotationRegistry::formatKeys().count(key))
        return false;
    formatKeys.erase(key);
    return true;
}

void VariantCallAlgo::parseAnnotations(const std::vector<std::string>& words)
{
    int unknown = 0;
    for (const std::string& word : words) {
        if (word.empty())
            continue;
        // Words act in order, so "none" also drops what earlier words enabled: "none", "QD" leaves
        // QD alone, while "QD", "none" leaves nothing.
        if (word == "none") {
            infoKeys.clear();
            formatKeys.clear();
            continue;
        }
        bool known;
        const char* key = word.c_str();
        if (word[0] == '!') {
            ++key;
            // The INFO registry is asked first and || stops at the first success, so a key known
            // to both registries changes the INFO set only. The same holds for enabling below.
            known = disableInfoAnnotation(key) || disableFormatAnnotation(key);
        } else {
            known = enableInfoAnnotation(key) || enableFormatAnnotation(key);
        }
        if (!known) {
            fprintf(stderr, "%s: unknown annotation %s\n", name.c_str(), key);
            ++unknown;
        }
    }
    if (unknown)
        throw std::invalid_argument(name + ": unknown annotations");
}

// Builds one annotator per builder, however many enabled keys that builder serves, and hands it
// those keys. It needs the final key sets and emit mode, and must run before the header is written
// because the annotators add their own header lines.
void VariantCallAlgo::initAnnotators()
{
    // Builders by identity, latest first: the germline builders are static
    // objects defined in registration order, so their annotators run in the
    // reverse of it, whatever the key order.
    std::map<AnnotatorBuilder*, Annotator*, std::greater<AnnotatorBuilder*>> made;
    bool gvcf = emitMode == EMIT_GVCF;
    for (const std::string& key : infoKeys) {
        AnnotatorBuilder* builder = AnnotationRegistry::findInfo(key);
        assert(builder != nullptr);
        // A reference into the map: a builder seen for the first time has a null slot, which the
        // create call fills; later keys of the same builder find the annotator there.
        Annotator*& a = made[builder];
        if (!a)
            a = builder->create(gvcf);
        a->infoKeys.insert(key);
    }
    for (const std::string& key : formatKeys) {
        AnnotatorBuilder* builder = AnnotationRegistry::findFormat(key);
        assert(builder != nullptr);
        Annotator*& a = made[builder];
        if (!a)
            a = builder->create(gvcf);
        a->formatKeys.insert(key);
    }
    for (auto& m : made) {
        m.second->addHeaderLines(header);
        annotators.push_back(m.second);
    }
}

double VariantCallAlgo::parseNumberOption(const char* option, const char* text) const
{
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // reject a good number.
    errno = 0;
    char* end = nullptr;
    double v = text ? strtod(text, &end) : 0;
    // Each test catches a different input: null text, no digits at all, trailing text as in "30x",
    // overflow as in "1e400", and the words "inf" and "nan", which strtod accepts.
    if (!text || end == text || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw std::invalid_argument(name + ": invalid " + option + " " + (text ? text : ""));
    return v;
}

double VariantCallAlgo::parseConfidenceOption(const char* option, const char* text) const
{
    const double v = parseNumberOption(option, text);
    // A negative threshold passed every site as 0 would, without a word.
    if (v < 0)
        throw std::invalid_argument(name + ": invalid " + option + " " + text +
                                    ": a confidence is a Phred-scaled QUAL, 0 or more");
    return v;
}

// The order of steps is fixed by the header: everything that adds a line to it, the annotators
// included, comes before openOutput and writeHeader at the end.
void VariantCallAlgo::init()
{
    modeMask |= (1u << JOB_SHARDED_TRAVERSAL) | (1u << JOB_NON_TRAVERSAL);
    Algo::init();
    // Merge and help runs call no variants, so init opens no writer for them and builds no
    // annotators.
    if (settings->jobMode == JOB_NON_TRAVERSAL || settings->jobMode == JOB_HELP)
        return;
    // Sized by the chromosomes of diploid samples, plus one: 3 samples ask for 7.
    growLog10Tables(2 * static_cast<int>(header.samples.size()) + 1);
    // Given alleles are written whatever their QUAL: those below the call
    // threshold carry LowQual as well.
    if (callConf > emitConf || emitMode == EMIT_ALL || given)
        header.addItem("FILTER", "LowQual", "Description", "\"Low quality\"", (const char*)nullptr);
    if (variantTypes & VARIANT_SYMBOLIC) {
        header.addInfo("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header.addInfo("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    if (!dbsnpPath.empty()) {
        dbsnp = openCheckedVcf(dbsnpPath);
        header.addInfo("DB", "0", "Flag", "\"dbSNP membership\"");
    }
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"})
        header.addStandardFormat(id);
    if (emitMode == EMIT_GVCF) {
        if (header.samples.size() != 1)
            throw std::invalid_argument(name + ": Only a single sample is allowed in GVCF emit mode");
        header.addItem("ALT", "NON_REF", "Description",
                       "\"Represents any possible alternative allele at this location\"", (const char*)nullptr);
        header.addInfo("END", "1", "Integer", "\"Stop position of the interval\"");
        if (gqBands.empty())
            parseGQBands(gqBands, "1-60,60-99/10,99");
        // Each band runs from the previous start to the next, beginning at 0. Bands of 20 and
        // INT_MAX give GVCFBlock0-20 and GVCFBlock20-2147483647, so the lines cover the GQ range
        // without gaps.
        int lo = 0;
        for (int b : gqBands) {
            char key[64], value[128];
            snprintf(key, sizeof(key), "GVCFBlock%d-%d", lo, b);
            snprintf(value, sizeof(value), "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, b);
            header.addMeta(key, value);
            lo = b;
        }
    }
    // Adds the annotators' header lines, so it has to stay above openOutput and writeHeader.
    initAnnotators();
    IndexOptions options;
    options.format = "vcf";
    options.partial = settings->jobMode == JOB_SHARDED_TRAVERSAL;
    options.gvcf = emitMode == EMIT_GVCF;
    writer = openOutput(name, outputPath, splitGroups, header, options);
    // Only the first contig group, in key order, is given to the index; a header without contigs
    // leaves the index as it was opened.
    std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    if (!groups.empty())
        writer->index->setContigs(groups.begin()->second);
    writer->writeHeader(header);
}

// The caller owns the returned reader. Without a reference the contig check is skipped; when the
// check fails, the reader is freed before the exception leaves.
VCFCache* VariantCallAlgo::openCheckedVcf(const std::string& path) const
{
    // Given alleles are opened while the caller is built: a FIFO would
    // block here before the driver sees it.
    refuseUnseekableInput(path);
    VCFCache* cache = new VCFCache(path.c_str());
    // dbSNP and the given alleles are read as VCF: a record that is none
    // (POS 1e2 read as 1, an empty ALT, QUAL abc) would be called or marked.
    cache->requireSoundRecords();
    if (settings->ref) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        settings->ref->getContigs(contigs, index);
        if (!cache->checkContigs(contigs, index, false)) {
            delete cache;
            throw std::invalid_argument(name + ": contigs in vcf " + redactSecrets(path) +
                                        " are not compatible with the reference");
        }
    }
    return cache;
}

// Requires settings->ref, which is used without a test. Call it before init, which declares the
// LowQual filter when given is set, and before engines are created, since each copies the reader
// in its constructor.
void VariantCallAlgo::openGivenAlleles(const char* path)
{
    delete given;
    // Opening may throw; a stale pointer left here would then be deleted a second time by the
    // destructor.
    given = nullptr;
    VCFCache* cache = openCheckedVcf(path);
    // Sites on contigs the reference lacks cannot be genotyped: a file none
    // of whose contigs is in the reference is the wrong file.
    VCFHeader fileHeader;
    cache->readHeader(fileHeader);
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    settings->ref->getContigs(contigs, index);
    // A file that declares no contigs is accepted, and one shared name is enough. Only a file that
    // declares contigs, none of them in the reference, is refused.
    bool declared = false, known = false;
    for (const auto& group : fileHeader.getContigs())
        for (const Contig& c : group.second) {
            declared = true;
            known = known || index.count(c.name) != 0;
        }
    if (declared && !known) {
        delete cache;
        throw std::invalid_argument(name + ": contigs in vcf " + redactSecrets(path) +
                                    " are not compatible with the reference");
    }
    // Stored only after the checks, so a refused file leaves given null.
    given = cache;
    warnRecordsOutsideReference(settings->ref, path, name);
    // Records of another FILTER are skipped where the sites are collected:
    // said once here, with the first of them.
    warnGivenRecordsNotCalled(name, path, countGivenRecordsNotCalled(name, path).filtered,
                              "have a FILTER other than PASS or .");
}

// Takes ownership of the result. Null is accepted, because an engine without a writer returns it
// from endShard.
void VariantCallAlgo::mergeResult(const Shard& shard, Algo::Result* result)
{
    (void)shard;
    if (!result)
        return;
    std::unique_ptr<Algo::Result> owned(result);
    Result* r = dynamic_cast<Result*>(result);
    if (!r)
        throw std::runtime_error(name + ": unexpected shard result");
    // The part is removed whether or not appending it worked.
    struct RemovePart {
        // A reference is enough: removePart is declared after owned and so destroyed before it,
        // while r->tempPath still exists. This order must be kept.
        const std::string& path;
        ~RemovePart() { unlink(path.c_str()); }
    } removePart{r->tempPath};
    writer->appendTempFile(r, r->tempPath.c_str());
}

void VariantCallAlgo::finish()
{
    if (given && givenTooLong)
        fprintf(stderr,
                "Warning: %s: %s has %" PRIu64 " records whose REF reaches past the reference window %s genotypes "
                "in; they are not genotyped\n",
                name.c_str(), redactSecrets(given->filePath()).c_str(), givenTooLong.load(), name.c_str());
    if (!mergeParts.empty())
        writeMergedParts();
    if (!writer)
        return;
    // Ownership moves to a local before close, so the writer is freed even if close throws, and a
    // second call finds null and returns.
    std::unique_ptr<VCFWriter> w(writer);
    writer = nullptr;
    w->close();
}

// Sizes are read from disk, so the output size is complete only once finish has closed the writer.
void VariantCallAlgo::addStats(StatsMap& stats)
{
    std::vector<std::string>& in = stats["input file size"];
    for (const std::string& p : partialFiles)
        in.push_back(std::to_string(static_cast<long>(fileSize(p.c_str()))));
    stats["output file size"].push_back(std::to_string(static_cast<long>(fileSize(outputPath.c_str()))));
}

std::vector<std::string> VariantCallAlgo::outputFiles() const
{
    std::vector<std::string> files;
    if (!outputPath.empty())
        files.push_back(outputPath);
    return files;
}

std::vector<std::string> VariantCallAlgo::derivedOutputFiles() const
{
    std::vector<std::string> files;
    // splitGroups is keyed by output path.
    for (const auto& g : splitGroups)
        files.push_back(g.first);
    return files;
}

std::string VariantCallAlgo::indexBeside(const std::string& output, size_t position) const
{
    if (output == outputPath || splitGroups.count(output))
        return vcfIndexBeside(output);
    return Algo::indexBeside(output, position);
}

std::vector<std::string> VariantCallAlgo::inputFiles() const
{
    std::vector<std::string> files = partialFiles;
    if (!dbsnpPath.empty())
        files.push_back(dbsnpPath);
    return files;
}

// An estimate: 1024 bytes plus 16 for each position of the two reference blocks. A head of
// [100,150) with an empty tail gives 1824. The tests matter because start and end are unsigned and
// a tail left by a record has its start past its end, which would wrap in the subtraction.
int64_t VariantCallAlgo::Result::memoryFootprint() const
{
    int64_t n = 1024;
    if (head.start < head.end)
        n += 16 * static_cast<int64_t>(head.end - head.start);
    if (tail.start < tail.end)
        n += 16 * static_cast<int64_t>(tail.end - tail.start);
    return n;
}
