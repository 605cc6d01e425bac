/*
 * Merges structural-variant records with small-variant records into one stream ordered by contig
 * and position, dropping small ones that overlap a neighbouring structural variant.
 * readSvJoinRecords parses the structural records, gives each kept one a mask and sorts them; the
 * merger takes that queue. addSmall then writes out queued records up to the small variant's place
 * and tests it against the two masks around that place, and finish empties the queue. Small
 * variants must therefore arrive in contig and position order, with finish called last.
 */
#include "algo/onco/somaluxjoin.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

// The mask is half-open, as masked compares it. With ext 100, an imprecise record at pos 1000 with
// END=1200, CIPOS=-50,60 and CIEND=-10,40 gives 1000-50-100 = 850 to 1200+40+100 = 1340.
SvMask computeSvMask(const VCFLine& line, int32_t ext)
{
    SvMask mask;
    mask.start = line.pos;
    mask.end = line.end;
    const char* info = line.getInfo();
    // The first INFO field that begins with END= sets the end.
    for (const char* field = info; *field;) {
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
            mask.start += std::strtoll(cipos + 6, nullptr, 10);
            mask.start = std::max<int64_t>(mask.start, 0);
        }
        if (const char* ciend = std::strstr(info, "CIEND=")) {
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
    scratch.assign(line);
    // POS must be a number of at least 1: strtol would take anything else
    // for 0 and the record would land at the top of the 32-bit range.
    size_t tab = scratch.find('\t');
    // The digit test is needed because strtol would accept a sign or leading blanks; the last test
    // then turns away 0.
    if (parsed.parse(&scratch[0]) != 0 || tab == std::string::npos ||
        !std::isdigit(static_cast<unsigned char>(line[tab + 1])) ||
        std::strtol(line.c_str() + tab + 1, nullptr, 10) < 1) {
        throw std::runtime_error("Somalux: " + path + ": not a VCF record: \"" +
                                 std::string(lineText(line).substr(0, 80)) + "\"");
    }
    auto found = contigs.find(parsed.getChrom());
    if (found == contigs.end()) {
        throw std::runtime_error("Somalux: " + path + ": record on contig \"" + parsed.getChrom() +
                                 "\", which is not a contig of the reference");
    }
    record.text.assign(line);
    // A last line without a newline gets one, so the next record written does not run on from it.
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
            throw std::runtime_error("Somalux: " + path + ": " + errorText(in.error()));
        if (n == 0)
            break;
        if (line[0] == '#' || lineText(line).empty())
            continue;
        SvJoinRecord record;
        VCFLine parsed;
        // Parsing precedes the filter test, so a filtered record with a bad position or an unknown
        // contig still stops the run.
        parseSvJoinRecord(line, path, contigs, record, scratch, parsed);
        // Calls that did not pass are left out, and so mask nothing.
        const char* filter = parsed.getFilter();
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
            continue;
        record.mask = computeSvMask(parsed, ext);
        records.push_back(std::move(record));
    }
    // Records at the same contig and position keep their file order.
    std::stable_sort(records.begin(), records.end(), [](const SvJoinRecord& a, const SvJoinRecord& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.pos < b.pos;
    });
    return records;
}

SvCallMerger::SvCallMerger(std::deque<SvJoinRecord> svRecords, int32_t ext, Sink& sink)
    : sv_(std::move(svRecords)), ext_(ext), sink_(sink)
{
    // While the queue holds records, next_ is the mask of its front and previous_ that of the
    // record written before it.
    if (!sv_.empty()) {
        next_.contig = sv_.front().contig;
        next_.mask = sv_.front().mask;
    }
}

// An end equal to the small variant's pos does not overlap: a mask of 850 to 1340 covers pos 1339
// but not 1340. An ext of 0 switches masking off.
bool SvCallMerger::masked(const SvJoinRecord& small) const
{
    if (ext_ == 0)
        return false;
    for (const MaskState* state : {&previous_, &next_}) {
        if (state->contig == small.contig && state->mask.end > static_cast<int64_t>(small.pos) &&
            state->mask.start < static_cast<int64_t>(small.end))
            return true;
    }
    return false;
}

void SvCallMerger::writeFront()
{
    // The queue must not be empty here; addSmall checks before each call.
    sink_.write(sv_.front());
    sv_.pop_front();
    // Once the queue is empty both masks stay: they then describe the last
    // two records written, which small variants after them are tested on.
    if (!sv_.empty()) {
        previous_ = next_;
        next_.contig = sv_.front().contig;
        next_.mask = sv_.front().mask;
    }
}

// On a tie the structural variant goes out first: with both at pos 500, smallFirst is false and
// writeFront runs.
void SvCallMerger::addSmall(const SvJoinRecord& small)
{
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

// No small variant follows, so the masks need no update here.
void SvCallMerger::finish()
{
    while (!sv_.empty()) {
        sink_.write(sv_.front());
        sv_.pop_front();
    }
}
