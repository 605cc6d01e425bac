/*
 * Merges two VCF files into one ordered output and leaves out small-variant records that a
 * structural-variant call already covers. joinSvCallFiles drives it: it merges the headers, loads
 * the structural side through readSvJoinRecords, fits those lines to the output's samples, then
 * parses the small side line by line and feeds it to SvCallMerger. The merger decides order and
 * drops, and its sink, JoinWriter, turns each kept record into writer calls. Both inputs go
 * through parseSvJoinRecord with the same contig map, so their contig indexes can be compared
 * directly.
 */
#include "algo/onco/somalux/somaluxjoin.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfwriter.h"

SvMask computeSvMask(const VCFLine& line, int32_t ext)
{
    SvMask mask;
    mask.start = line.pos;
    mask.end = line.end;
    const char* info = line.getInfo();
    // The first INFO field that begins with END= sets the end.
    for (const char* field = info; *field;) {
        // Matching only at the start of a field keeps CIEND= from being taken for END=. The value
        // needs no shift: a 1-based inclusive end of 200 is also the 0-based exclusive end 200.
        if (std::strncmp(field, "END=", 4) == 0) {
            mask.end = std::strtoll(field + 4, nullptr, 10);
            break;
        }
        const char* semicolon = std::strchr(field, ';');
        if (!semicolon)
            break;
        field = semicolon + 1;
    }
    if (std::strstr(info, "IMPRECISE")) {
        // An imprecise call may lie anywhere within its confidence
        // intervals: the mask covers the widest reading.
        if (const char* cipos = std::strstr(info, "CIPOS=")) {
            // strtoll stops at the comma, so CIPOS=-50,30 adds -50 and a start of 1000 becomes
            // 950.
            mask.start += std::strtoll(cipos + 6, nullptr, 10);
            mask.start = std::max<int64_t>(mask.start, 0);
        }
        if (const char* ciend = std::strstr(info, "CIEND=")) {
            // The upper bound follows the comma: CIEND=-20,40 adds 40. Without a comma the end
            // stays as it was.
            if (const char* comma = std::strchr(ciend, ',')) {
                mask.end += std::strtoll(comma + 1, nullptr, 10);
                mask.end = std::max<int64_t>(mask.end, 0);
            }
        }
    }
    mask.start = mask.start > ext ? mask.start - ext : 0;
    mask.end += ext;
    return mask;
}

void parseSvJoinRecord(const std::string& line, const std::string& path, const SvContigMap& contigs,
                       SvJoinRecord& record, std::string& scratch, VCFLine& parsed)
{
    // Parsing splits the buffer it is given, so it works on a copy; `line` stays whole for the POS
    // check, the error text and record.text.
    scratch.assign(line);
    // POS must be a number of at least 1: strtol would take anything else
    // for 0 and the record would land at the top of the 32-bit range.
    size_t tab = scratch.find('\t');
    if (parsed.parse(&scratch[0]) != 0 || tab == std::string::npos ||
        !std::isdigit(static_cast<unsigned char>(line[tab + 1])) ||
        std::strtol(line.c_str() + tab + 1, nullptr, 10) < 1) {
        throw std::runtime_error("Somalux: " + redactSecrets(path) + ": not a VCF record: \"" +
                                 std::string(lineText(line).substr(0, 80)) + "\"");
    }
    auto found = contigs.find(parsed.getChrom());
    if (found == contigs.end()) {
        throw std::runtime_error("Somalux: " + redactSecrets(path) + ": record on contig \"" + parsed.getChrom() +
                                 "\", which is not a contig of the reference");
    }
    record.text.assign(line);
    // A last line without a newline gets one, or the record written after it would run on in the
    // same line.
    if (record.text.empty() || record.text.back() != '\n')
        record.text.push_back('\n');
    record.contig = found->second;
    record.pos = parsed.pos;
    record.end = parsed.end;
}

std::deque<SvJoinRecord> readSvJoinRecords(IOHandle& in, const std::string& path, const SvContigMap& contigs,
                                           int32_t ext)
{
    std::deque<SvJoinRecord> records;
    std::string line;
    std::string scratch;
    for (;;) {
        ssize_t n = readLine(in, line);
        if (n < 0)
            throw std::runtime_error("Somalux: " + redactSecrets(path) + ": " + in.strerror());
        if (n == 0)
            break;
        if (line[0] == '#' || lineText(line).empty())
            continue;
        SvJoinRecord record;
        VCFLine parsed;
        parseSvJoinRecord(line, path, contigs, record, scratch, parsed);
        // Calls that did not pass are left out, and so mask nothing.
        const char* filter = parsed.getFilter();
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
            continue;
        // `parsed` still refers to scratch, so the mask must be computed before the next line is
        // parsed.
        record.mask = computeSvMask(parsed, ext);
        records.push_back(std::move(record));
    }
    // SvCallMerger looks only at the front of its queue, so it relies on this order to release
    // each call in its place.
    std::stable_sort(records.begin(), records.end(), [](const SvJoinRecord& a, const SvJoinRecord& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });
    return records;
}

SvCallMerger::SvCallMerger(std::deque<SvJoinRecord> svRecords, int32_t ext, Sink& sink)
    : sv_(std::move(svRecords)), ext_(ext), sink_(sink)
{
    // next_ describes the first call before anything is written, so a small variant ahead of that
    // call can already be masked. previous_ keeps contig -1, which matches no parsed record.
    if (!sv_.empty()) {
        next_.contig = sv_.front().contig;
        next_.mask = sv_.front().mask;
    }
}

bool SvCallMerger::masked(const SvJoinRecord& small) const
{
    if (ext_ == 0)
        return false;
    for (const MaskState* state : {&previous_, &next_}) {
        // Half-open spans overlap when each starts before the other ends: mask [100, 200) hits a
        // record at [199, 200) but not one at [200, 201). The contig is compared too, since the
        // two masks may lie on different contigs.
        if (state->contig == small.contig && state->mask.end > static_cast<int64_t>(small.pos) &&
            state->mask.start < static_cast<int64_t>(small.end))
            return true;
    }
    return false;
}

void SvCallMerger::writeFront()
{
    sink_.write(sv_.front());
    sv_.pop_front();
    // Once the queue is empty both masks stay: they then describe the last
    // two records written, which small variants after them are tested on.
    if (!sv_.empty()) {
        // Until here next_ describes the call just written, so it becomes previous_ and the new
        // front becomes next_.
        previous_ = next_;
        next_.contig = sv_.front().contig;
        next_.mask = sv_.front().mask;
    }
}

void SvCallMerger::addSmall(const SvJoinRecord& small)
{
    // Calls due must be written before the mask test, because writing them moves the masks to
    // either side of this record. With calls at 100 and 500, a record at 300 first releases the
    // call at 100 and is then tested against both.
    while (!sv_.empty()) {
        const SvJoinRecord& front = sv_.front();
        bool smallFirst = small.contig < front.contig || (small.contig == front.contig && small.pos < front.pos);
        if (smallFirst)
            break;
        writeFront();
    }
    if (masked(small))
        ++dropped_;
    else
        sink_.write(small);
}

void SvCallMerger::finish()
{
    while (!sv_.empty()) {
        // The masks are not moved on here, so addSmall must not be called after finish.
        sink_.write(sv_.front());
        sv_.pop_front();
    }
}

namespace {

// Writes the merged records through the output's writer, one contig index
// per contig.
class JoinWriter : public SvCallMerger::Sink {
public:
    JoinWriter(VCFWriter& writer, const std::vector<std::string>& contigs) : writer_(writer), contigs_(contigs) {}

    void write(const SvJoinRecord& record) override
    {
        // A contig is begun at its first record, so one without records is never begun. Records
        // must arrive grouped by contig, or an earlier contig would be begun a second time.
        if (record.contig != current_) {
            if (current_ >= 0)
                writer_.append(nullptr, nullptr);  // ends the contig, its index kept
            writer_.beginContig(contigs_[record.contig].c_str());
            current_ = record.contig;
        }
        if (!writer_.writeLine(record.text, record.pos, record.end))
            throw std::runtime_error(writer_.name + ": Failed to write output file " + writer_.path + ", " +
                                     writer_.out->strerror());
    }

private:
    VCFWriter& writer_;
    const std::vector<std::string>& contigs_;
    int32_t current_ = -1;
};

// `name`: what messages call the file (the output a staged name stands for).
std::unique_ptr<IOHandle> openJoinInput(const std::string& path, const std::string& name)
{
    // Clearing errno keeps an old code out of the message; a failure that sets none is reported as
    // ENOENT.
    errno = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::runtime_error("Failed to open file " + redactSecrets(name) + ", " +
                                 errorText(errno ? errno : ENOENT));
    return in;
}

// map[i]: the SV file's column of the output's sample i, or -1.
std::vector<int> sampleMap(const std::vector<std::string>& outputSamples, const std::vector<std::string>& svSamples)
{
    std::vector<int> map;
    for (const std::string& name : outputSamples) {
        auto found = std::find(svSamples.begin(), svSamples.end(), name);
        // Output samples A, B against structural-variant samples B, A give the map {1, 0}.
        map.push_back(found == svSamples.end() ? -1 : static_cast<int>(found - svSamples.begin()));
    }
    return map;
}

// Rebuilds the sample columns of a record line (line end included) in the
// output's sample order.
void remapSamples(std::string& text, const std::vector<int>& map)
{
    std::string_view body = lineText(text);
    std::vector<std::string_view> columns;
    size_t start = 0;
    for (;;) {
        size_t tab = body.find('\t', start);
        columns.push_back(body.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos)
            break;
        start = tab + 1;
    }
    if (columns.size() < 9)
        return;  // no FORMAT column: no sample data to move
    // The columns are views into `text`, so the new line is built apart and swapped in only when
    // complete.
    std::string out;
    for (size_t i = 0; i < 9; ++i) {
        out.append(columns[i]);
        out.push_back(i + 1 < 9 || !map.empty() ? '\t' : '\n');
    }
    for (size_t i = 0; i < map.size(); ++i) {
        // For a -1 entry this index means nothing, and the map[i] >= 0 test below keeps it from
        // being used. The size test covers a record with fewer sample columns than its header
        // names.
        size_t column = 9 + static_cast<size_t>(map[i]);
        if (map[i] >= 0 && column < columns.size())
            out.append(columns[column]);
        else
            out.push_back('.');
        out.push_back(i + 1 < map.size() ? '\t' : '\n');
    }
    if (map.empty())
        out.back() = '\n';
    text.swap(out);
}

}  // namespace

int64_t joinSvCallFiles(const std::string& algoName, const SvJoinFiles& files)
{
    // A contig's index serves both as its sort rank and as the way back to its name in JoinWriter.
    SvContigMap contigs;
    for (size_t i = 0; i < files.contigs.size(); ++i)
        contigs.emplace(files.contigs[i], static_cast<int32_t>(i));
    // Intermediates made earlier in the run are read under their staged
    // names; messages name the files they stand for.
    const std::string smallName = outputOfStaged(files.smallVcf), svName = outputOfStaged(files.svVcf);
    std::unique_ptr<IOHandle> small = openJoinInput(files.smallVcf, smallName);
    std::unique_ptr<IOHandle> sv = openJoinInput(files.svVcf, svName);

    VCFHeader header;
    header.parse(small.get());
    for (const std::string& key : files.dropMeta)
        header.removeMeta(key.c_str());
    VCFHeader svHeader;
    svHeader.parse(sv.get());
    std::vector<int> map = sampleMap(header.samples, svHeader.samples);
    bool remap = svHeader.samples != header.samples;
    // The names are cleared only after the map and the comparison have used them; merge then has
    // no samples to bring in from this header.
    svHeader.samples.clear();
    std::vector<int> unused;
    header.merge(svHeader, unused);

    // The structural side is read and checked in full before the output is opened, so a bad line
    // in it fails before any output is written.
    std::deque<SvJoinRecord> svRecords = readSvJoinRecords(*sv, svName, contigs, files.ext);
    if (remap)
        for (SvJoinRecord& record : svRecords)
            remapSamples(record.text, map);

    VCFWriter writer(algoName);
    writer.open(files.output);
    writer.writeHeader(header);
    JoinWriter sink(writer, files.contigs);
    SvCallMerger merger(std::move(svRecords), files.ext, sink);
    std::string line;
    std::string scratch;
    SvJoinRecord record;
    VCFLine parsed;
    for (;;) {
        ssize_t n = readLine(*small, line);
        if (n < 0)
            throw std::runtime_error(algoName + ": " + redactSecrets(smallName) + ": " + small->strerror());
        if (n == 0)
            break;
        if (line[0] == '#' || lineText(line).empty())
            continue;
        // Reusing these buffers for each line works because addSmall writes or drops the record
        // before it returns. FILTER is not looked at on this side.
        parseSvJoinRecord(line, smallName, contigs, record, scratch, parsed);
        merger.addSmall(record);
    }
    // Calls that lie after the last small variant are still queued, so this must come before
    // close.
    merger.finish();
    writer.close();
    return merger.droppedSmall();
}

int removeOutputFiles(const std::string& path)
{
    const std::string staged = stagedPathFor(path);
    if (staged != path)
        discardOutput(staged);
    // One path can match several pairs: x.cram adds both x.cram.crai and x.cram.bai. ".gvcf" needs
    // its own entry because x.gvcf does not end in ".vcf".
    static const char* const kCompanions[][2] = {{".bam", ".bai"}, {".cram", ".crai"}, {".cram", ".bai"},
                                                 {".vcf", ".idx"}, {".gvcf", ".idx"},  {".gz", ".tbi"}};
    std::vector<std::string> files = {path};
    for (const auto& pair : kCompanions) {
        const size_t n = std::strlen(pair[0]);
        if (path.size() >= n && path.compare(path.size() - n, n, pair[0]) == 0)
            files.push_back(path + pair[1]);
    }
    for (const std::string& file : files)
        if (unlink(file.c_str()) != 0 && errno != ENOENT)
            return -1;
    return 0;
}
