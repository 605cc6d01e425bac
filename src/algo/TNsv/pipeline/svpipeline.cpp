/*
 * Runs one structural-variant call from the two evidence files to the sorted output. Breakpoint
 * lines are checked and turned into points per contig in an SVPipelineState, and the number of
 * well-supported points sets the support tier. The same state then goes through the detection
 * passes and, when an aligner is given, the realignment, while the record file is open. That file
 * must be opened with its header before the passes and closed before the sorter reads it. Failures
 * are thrown, so cleanup rests on destructors: the state closes what is still open, then the
 * scratch list unlinks its files.
 */
#include "algo/TNsv/pipeline/svpipeline.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "algo/TNsv/pipeline/svpipelinestate.h"
#include "algo/algo/algo.h"
#include "base/errfmt.h"
#include "readdata/io/iohandle.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfsorter.h"

namespace tnsv {

// Out of line: the state holds readers whose types its users need not see.
SVPipelineState::SVPipelineState() = default;

SVPipelineState::~SVPipelineState()
{
    // Still open only when a stage threw before closeRecordFile, which sets `out` to null.
    if (out)
        std::fclose(out);
    for (CoverageFileCache& c : depth)
        c.close();
    // The map does not delete its breakend records itself, hence the explicit call.
    deleteBreakends(breakends);
}

void printMemoryLine(const char* before)
{
    // The shift by 20 turns bytes into whole MiB, rounded down: 5000000 bytes print as 4.
    std::fprintf(stderr, "%sCurrent mem: %" PRId64 "; peak mem: %" PRId64 "\n", before,
                 int64_t(residentMemoryBytes() >> 20), int64_t(peakMemoryBytes() >> 20));
}

std::string svHeaderText(bool synMode, const std::string& tumor, const std::string& normal,
                         const std::vector<Contig>& contigs)
{
    std::string h = "##fileformat=VCFv4.1\n";
    // Each row is ID, Number, Type and Description, the order in which the loop below joins them.
    static const char* const info[][4] = {
        {"CIPOS", "2", "Integer", "Confidence interval around POS for imprecise variants"},
        {"CIEND", "2", "Integer", "Confidence interval around END for imprecise variants"},
        {"END", "1", "Integer", "End position of the variant described in this record"},
        {"IMPRECISE", "0", "Flag", "Imprecise structural variation"},
        {"SVTYPE", "1", "String", "Type of structural variant"},
        {"SVLEN", ".", "Integer", "Difference in length between REF and ALT alleles"},
        {"SOMATIC", "0", "Flag", "Somatic mutation in primary"},
        {"VAF", "1", "Float", "Variant Allele Frequency"},
        {"DPR", "1", "Float", "Avg Depth in Region (+/- 1bp)"},
        {"MATEID", "1", "String", "Breakend mate"},
    };
    for (const auto& i : info)
        h += std::string("##INFO=<ID=") + i[0] + ",Number=" + i[1] + ",Type=" + i[2] + ",Description=\"" + i[3] +
             "\">\n";
    h += "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    // Lines the records use beyond the fixed template: without them the
    // file's readers warn on every record.
    h += "##FORMAT=<ID=AD,Number=R,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in the "
         "order listed\">\n";
    h += "##FILTER=<ID=q30,Description=\"Quality below 30\">\n";
    if (synMode) {
        h += "##ALT=<ID=INV,Description=\"Inversion\">\n";
        h += "##ALT=<ID=DUP,Description=\"Duplication\">\n";
        h += "##ALT=<ID=DEL,Description=\"Deletion\">\n";
        h += "##ALT=<ID=INS,Description=\"Insertion\">\n";
    } else {
        h += "##ALT=<ID=BND,Description=\"Breakend\">\n";
        h += "##ALT=<ID=INS,Description=\"Insertion\">\n";
    }
    for (const Contig& c : contigs)
        h += std::string("##contig=<ID=") + c.name + ",length=" + std::to_string(c.length) + ">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" + tumor;
    // With an empty normal name the column line ends after the tumor; openRecordFile uses the same
    // test for setNormalColumn, so the two agree.
    if (!normal.empty())
        h += "\t" + normal;
    h += "\n";
    return h;
}

namespace {

// Every scratch file of the call, removed when it ends, whatever happened.
struct PipelineScratch {
    std::vector<std::string> paths;
    ~PipelineScratch()
    {
        // The result of unlink is ignored, so a listed path that does not exist does no harm.
        for (const std::string& p : paths)
            unlink(p.c_str());
    }
};

// Prints the parameters as given, except MaxSVSize, which is the effective value. When min_mapQ or
// sv_type was left out, the printed value can therefore differ from the one the stages use.
void printInputParams(const TNsv::OncoSVAlgoParam& p, const SVPipelineSettings& s, const std::string names[2])
{
    std::fprintf(stderr,
                 "Input params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tsv_type=%s\n\tmin_mapQ=%d\n\tNormal sample=%s\n"
                 "\tTumor_sample=%s\n\tgaptolinit=%u\n\tMinSVSize=%u\n\tMaxSVSize=%u\n\tMinMutLen=%u\n"
                 "\tMinReadSupport=%u\n\tInitMinMutLen=%u\n\tInitMinReadSupport=%u\n\tminMatchLen=%u\n\tMaxGap=%d\n"
                 "\tMinGap=%d\n\tisize_margin=%u\n\tminReadPairSupport=%u\n\tmin_read_support=%d\n",
                 p.syn_mode, p.pairend_mode, p.sv_type.c_str(), p.min_maq_sv, names[0].c_str(), names[1].c_str(),
                 unsigned(p.gaptolinit), unsigned(p.MinSVSize), s.maxSVSize, unsigned(p.MinMutLen),
                 unsigned(p.MinReadSupport), unsigned(p.InitMinMutLen), unsigned(p.InitMinReadSupport),
                 unsigned(p.minMatchLen), p.max_isize, p.min_isize, unsigned(p.isize_margin),
                 unsigned(p.minReadPairSupport), p.min_read_support_override);
    printMemoryLine();
}

void printTypes(unsigned types)
{
    std::string line = "SV detections with ";
    if (types & svTypeDel)
        line += "DEL ";
    if (types & svTypeInv)
        line += "INV ";
    if (types & svTypeDup)
        line += "DUP ";
    if (types & svTypeFus)
        line += "FUS ";
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The INFO items the loader reads.
struct EvidenceItems {
    // These pointers refer into the text of the VCF line, so they hold only as long as the line
    // does, and the lengths mark where each value stops.
    const char* type = nullptr;
    const char* ref = nullptr;
    int refLength = -1;
    const char* alt = nullptr;
    int altLength = -1;
    unsigned tmapq = 0;
    unsigned rct = 0;
    unsigned rd = 0;
};

bool isEvidenceKey(const VCFFieldIterator& it, const char* key)
{
    // The lengths are compared first because strncmp looks at keyLength characters only: without
    // that test a key `r` would match `ref`.
    return size_t(it.keyLength) == std::strlen(key) && std::strncmp(it.key, key, size_t(it.keyLength)) == 0;
}

// A whole unsigned 32-bit decimal INFO value.
bool evidenceNumber(const VCFFieldIterator& it, unsigned& out)
{
    // from_chars takes no sign or leading space here and stops at the first non-digit, so the test
    // on `stop` turns away 12x and the test on `error` turns away 4294967296.
    const auto [stop, error] = std::from_chars(it.value, it.value + it.valueLength, out);
    return it.valueLength > 0 && error == std::errc() && stop == it.value + it.valueLength;
}

// Anchor and clipped sequences hold bases only (no 'N': the writer leaves
// them out).
bool evidenceBases(const char* value, int length)
{
    // An empty sequence is refused, and the loop below refuses lower-case bases as well.
    if (length <= 0)
        return false;
    for (int i = 0; i < length; ++i)
        if (value[i] != 'A' && value[i] != 'C' && value[i] != 'G' && value[i] != 'T')
            return false;
    return true;
}

// The items of a data line; what is wrong with them, "" when nothing is.
std::string readEvidenceItems(const VCFLine& line, EvidenceItems& e)
{
    e = EvidenceItems();
    // Zero is an acceptable value for these three, so flags, not the numbers, tell whether an item
    // was present.
    bool haveTmapq = false, haveRct = false, haveRd = false;
    unsigned end = 0;
    for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) {
        // Items without a value are passed over, as are keys that none of the branches below
        // names.
        if (!it.value)
            continue;
        const std::string item(it.key, size_t(it.keyLength));
        const std::string value(it.value, size_t(it.valueLength));
        if (isEvidenceKey(it, "type")) {
            e.type = it.value;
            // The length is tested first, so the character is looked at only when there is exactly
            // one.
            if (it.valueLength != 1 || (e.type[0] != 'L' && e.type[0] != 'R'))
                return "type=" + value + " is not L or R";
        } else if (isEvidenceKey(it, "ref") || isEvidenceKey(it, "alt")) {
            if (!evidenceBases(it.value, it.valueLength))
                return item + "=" + value + " is not a sequence of bases";
            (item == "ref" ? e.ref : e.alt) = it.value;
            (item == "ref" ? e.refLength : e.altLength) = it.valueLength;
        } else if (isEvidenceKey(it, "end") || isEvidenceKey(it, "tmapq") || isEvidenceKey(it, "rct") ||
                   isEvidenceKey(it, "rd")) {
            unsigned v = 0;
            if (!evidenceNumber(it, v))
                return item + "=" + value + " is not a whole number";
            if (item == "end") {
                end = v;
            } else if (item == "tmapq") {
                e.tmapq = v;
                haveTmapq = true;
            } else if (item == "rct") {
                e.rct = v;
                haveRct = true;
            } else {
                e.rd = v;
                haveRd = true;
            }
        }
    }
    if (!e.type || !e.ref || !e.alt || !haveTmapq || !haveRct || !haveRd)
        return "it needs type=L or R, ref, alt, tmapq, rct and rd";
    // pos counts from 0: a line with POS 100 has pos 99 and needs end=101. A line without the item
    // leaves `end` at 0 and is refused here too.
    if (end != line.pos + 2)
        return "end=" + std::to_string(end) + " is not POS + 1";
    return "";
}

// Expects items that readEvidenceItems accepted, since type, alt and ref are used without a null
// check.
void addEvidencePoint(SVPipelineState& state, const VCFLine& line, const EvidenceItems& e, const char* contig)
{
    PointMtStruct p;
    p.seq.orientation = e.type[0];
    packSequenceParts(p.seq, std::string_view(e.alt, size_t(e.altLength)), std::string_view(e.ref, size_t(e.refLength)),
                      state.arena);
    // Points count from 1: pos 99 becomes position 100 and end 101, the same end the line had to
    // carry.
    p.position = line.pos + 1;
    p.end = p.position + 1;
    p.readCount = e.rct;
    p.mapqSum = e.tmapq;
    p.depth = e.rd;
    state.points[contig].push_back(p);
}

// Reads the data file's lines into the point map, contig by contig in
// windows of 1000 bases, each line once. Returns the lines read.
uint64_t loadEvidencePoints(SVPipelineState& state, const char* dataFile, const std::vector<Contig>& contigs)
{
    VCFCache cache(dataFile);
    // A debug run walks the contigs the data file itself has; otherwise the caller's list decides,
    // and lines on other contigs are not visited.
    state.walked = state.debug ? cache.getContigs() : contigs;
    uint64_t read = 0;
    std::vector<VCFLine*> lines;
    std::vector<std::string> atSamePos;
    uint32_t samePos = UINT32_MAX;
    for (const Contig& c : state.walked) {
        // UINT32_MAX stands for no position yet. Without the reset, a line at the same position of
        // the next contig would be compared with those of the last one.
        samePos = UINT32_MAX;
        cache.setContig(c.name);
        const uint64_t stop = uint64_t(c.start) + c.length;
        // The counter has 64 bits so that adding 1000 near the top of the 32-bit range cannot wrap
        // round; the window's end is capped for the same reason.
        for (uint64_t w = c.start; w < stop; w += 1000) {
            const uint32_t w0 = uint32_t(w), w1 = uint32_t(std::min<uint64_t>(w + 1000, UINT32_MAX));
            cache.advance(w0, w1);
            lines.clear();
            cache.fetch(w0, w1, lines);
            for (const VCFLine* line : lines) {
                // A line belongs to the window its pos lies in. One at pos 999 that also comes
                // back for the window starting at 1000 was handled in the window before.
                if (line->pos < w0)
                    continue;
                ++read;
                EvidenceItems e;
                std::string problem = readEvidenceItems(*line, e);
                // The same line twice: a part merged twice.
                if (line->pos != samePos) {
                    samePos = line->pos;
                    // Only the INFO texts of the current position are kept, so the check relies on
                    // lines arriving in position order. Lines at one position with different INFO
                    // are all accepted.
                    atSamePos.clear();
                }
                if (problem.empty() &&
                    std::find(atSamePos.begin(), atSamePos.end(), line->getInfo()) != atSamePos.end())
                    problem = "it repeats an earlier line";
                if (!problem.empty())
                    THROW_ERROR(std::runtime_error, "Malformed breakpoint line in %s, line %lld (%s:%u): %s\n",
                                dataFile, (long long)cache.lineNumberOf(*line), c.name, unsigned(line->pos + 1),
                                problem.c_str());
                // Recorded before the quality test, so a repeat is refused even when the first
                // line gave no point.
                atSamePos.emplace_back(line->getInfo());
                // tmapq is a sum over the rct reads. With a threshold of 6, a sum of 60 over 10
                // reads gives 6.0 and is dropped, while 61 gives 6.1 and is kept.
                const float mean = float(e.tmapq) / float(e.rct);
                if (state.settings.everyLine || mean > state.settings.mapqThreshold)
                    addEvidencePoint(state, *line, e, c.name);
            }
        }
    }
    // The contigs' names must outlive the cache when they came from it.
    if (state.debug) {
        for (Contig& c : state.walked) {
            // A deque leaves its elements in place as it grows, so the pointers taken here stay
            // valid; a vector could move short strings and leave them dangling.
            state.walkedNames.emplace_back(c.name);
            c.name = state.walkedNames.back().c_str();
        }
    }
    return read;
}

void loadStage(SVPipelineState& state, const char* dataFile, const char* mateFile, const std::vector<Contig>& contigs)
{
    const uint64_t read = loadEvidencePoints(state, dataFile, contigs);
    // Has to follow the load: the numbered contigs are pointers into state.walked, which must not
    // be refilled or resized after this.
    indexContigs(state.contigNumbers, state.walked, state.numberedContigs, state.points);
    if (state.debug)
        std::fprintf(stderr, "Read %" PRIu64 " records\n", read);
    checkMateEvidenceFile(mateFile);
    state.mates = std::make_unique<VCFCache>(mateFile);
    uint64_t all = 0;
    for (const auto& entry : state.points)
        for (const PointMtStruct& p : entry.second) {
            ++all;
            // Counts the points that passed the quality test, not the lines read, so the tier
            // follows what the passes will work on.
            state.wellSupported += p.readCount > 3;
        }
    state.tier = supportTier(state.wellSupported);
    if (state.debug) {
        uint64_t aboveTier = 0;
        for (const auto& entry : state.points)
            for (const PointMtStruct& p : entry.second)
                aboveTier += int64_t(p.readCount) > state.tier;
        std::fprintf(stderr, "With default min_read_support (3), there are %" PRIu64 " breaking points\n",
                     state.wellSupported);
        std::fprintf(stderr, "With min_read_support %d, there are %" PRIu64 " breaking points\n", state.tier,
                     aboveTier);
        std::fprintf(stderr, "With MapQ threshold %f, there are %" PRIu64 " breaking points\n",
                     double(state.settings.mapqThreshold), all);
        printMemoryLine();
        std::fprintf(stderr, "\rLoad %" PRIu64 ".                     ", all);
    }
}

void groupStage(SVPipelineState& state)
{
    // Outside syn_mode no groups are made here and state.groups is left as it was.
    if (state.settings.everyLine)
        groupAllPoints(state.points, state.groups, state.arena, state.debug ? stderr : nullptr);
    if (state.debug)
        std::fprintf(stderr, "\rDetecting                                 ");
}

// Opens the unsorted record file in the run's temporary directory and
// writes its header.
std::string openRecordFile(SVPipelineState& state, const char* svOutput, const std::string& tempDir,
                           const std::string sampleNames[2], const std::vector<Contig>& contigs,
                           PipelineScratch& scratch)
{
    // Only the last path component is used, so the file goes to tempDir whatever directory the
    // output is in: /out/a.vcf gives a name built on a.vcf.unsorted.
    const char* slash = std::strrchr(svOutput, '/');
    int fd = -1;
    const std::string path = Algo::tempfile(tempDir, std::string(slash ? slash + 1 : svOutput) + ".unsorted", 9, &fd);
    // Listed before fdopen, so the file is removed even if that fails.
    scratch.paths.push_back(path);
    state.out = fdopen(fd, "w");
    if (!state.out) {
        // When fdopen fails the descriptor is still ours to close, and close may overwrite errno.
        const int e = errno;
        close(fd);
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path.c_str(), errorText(e));
    }
    const std::string header = svHeaderText(state.settings.everyLine, sampleNames[1], sampleNames[0], contigs);
    std::fputs(header.c_str(), state.out);
    setNormalColumn(!sampleNames[0].empty());
    return path;
}

void closeRecordFile(SVPipelineState& state, const std::string& path)
{
    // A stream's error flag stays set, so this one test covers earlier writes whose results were
    // not looked at; fclose flushes the rest and can fail by itself.
    const bool failed = std::ferror(state.out) != 0;
    const int e = errno;
    const int rc = std::fclose(state.out);
    // Cleared before the throw below, or the state's destructor would close the stream a second
    // time.
    state.out = nullptr;
    if (failed || rc != 0)
        THROW_ERROR(std::runtime_error, "Failed to close file %s: %s\n", path.c_str(),
                    errorText(failed && e ? e : errno));
}

}  // namespace

int DetectStructuralVariants(const std::string& algoName, thread_coop* pool, const char* dataFile, const char* mateFile,
                             const char* svOutput, const TNsv::OncoSVAlgoParam& params,
                             const std::string sampleNames[2], const char* alignerCommand, const char* referencePath,
                             const char* scratchPrefix, const std::vector<std::string>& pileupPrefixes,
                             const std::vector<Contig>& contigs, bool debug, FAHandle* reference, ReadCache* reads,
                             int tumorIndex, const TNsv::OncoSVAlgoParam& detectorParams, const std::string& tempDir,
                             std::string* realignReport)
{
    // Declared before the state so that it is destroyed after it: the record file is closed first
    // and unlinked second.
    PipelineScratch scratch;
    if (scratchPrefix)
        scratch.paths.push_back(scratchPrefix);
    SVPipelineState state;
    state.params = &params;
    state.settings = effectiveSettings(params);
    state.pool = pool;
    state.reference = reference;
    state.debug = debug;
    state.pileupPrefixes = pileupPrefixes;
    state.depth.resize(pileupPrefixes.size());
    state.reads = reads;
    state.tumorIndex = tumorIndex;
    state.detectorParams = &detectorParams;
    state.dataFile = dataFile;
    // Stores the contig's end coordinate, which equals its length when start is 0.
    for (const Contig& c : contigs)
        state.referenceContigs[c.name] = c.start + c.length;
    // Tested before any loading, so a call without reads fails before the evidence files are
    // opened.
    if (state.settings.clustering && !reads)
        THROW_ERROR(std::invalid_argument,
                    "The read-pair clustering of the structural-variant pipeline (pairend_mode non-zero) needs the "
                    "tumor and normal reads\n");

    if (debug)
        printInputParams(params, state.settings, sampleNames);
    state.stamp = nowSeconds();
    printTypes(state.settings.types);

    {
        // The static pointer means the timer is looked up by name only on the first call.
        static NamedTimer* timer = findNamedTimer("SVLoad");
        TimerScope t(timer);
        loadStage(state, dataFile, mateFile, contigs);
        groupStage(state);
    }
    // Opened after the load, so malformed evidence is reported before a record file exists.
    const std::string unsorted = openRecordFile(state, svOutput, tempDir, sampleNames, contigs, scratch);
    runDetectionPasses(state);
    if (alignerCommand) {
        static NamedTimer* timer = findNamedTimer("SVRealign");
        TimerScope t(timer);
        realignCandidates(state, alignerCommand, referencePath, tempDir,
                          std::string(scratchPrefix ? scratchPrefix : svOutput));
    }
    // Must come before the sort: records still in the stream's buffer would otherwise be missing
    // from the file the sorter reads.
    closeRecordFile(state, unsorted);
    if (realignReport)
        *realignReport = state.realignReport;
    {
        static NamedTimer* timer = findNamedTimer("SVSort");
        TimerScope t(timer);
        // The contig order given to the sorter is the one the loader walked.
        VcfSorter::sortFile(algoName, state.walked, {unsorted}, svOutput, nullptr, pool);
    }
    // Releases the coverage files on the normal path; after a throw the state's destructor does
    // it.
    for (CoverageFileCache& c : state.depth)
        c.close();
    if (debug) {
        std::fprintf(stderr, "\rIdentified %u SVs             \n", state.impreciseCounter);
        printMemoryLine();
    }
    return 0;
}

}  // namespace tnsv
