#include "algo/dedup/scoresource.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/window/readcache.h"

const char kScoreInputsKey[] = "tarvesim_score_inputs";
const char kScoreRegionsKey[] = "tarvesim_score_regions";
const char kScoreRecordsKey[] = "tarvesim_score_records";

namespace {

// The reads without coordinates, as a shard and as an item of the regions line.
const char kNoCoorItem[] = "NO_COOR";

// A whole number as LocusCollector writes it: digits alone (no sign, blank
// or other text), at most `max`.
bool unsignedNumber(const std::string& text, long max, long& out)
{
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long v = std::strtol(text.c_str(), nullptr, 10);
    if (v > max)
        return false;
    out = v;
    return true;
}

[[noreturn]] void refuseLine(const std::string& owner, const std::string& path, const char* key,
                             const std::string& text, const std::string& why = std::string())
{
    throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " has a malformed ##" + key +
                                " line: " + text + (why.empty() ? std::string() : "\n" + why));
}

// The value of the header's one KEY line, or null without one; a second
// line is refused: which of the two says what the file holds?
const char* metaLine(const std::string& owner, const std::string& path, const VCFHeader& header, const char* key)
{
    size_t at = 0;
    const char* text = header.findMeta(key, at);
    if (text && header.findMeta(key, at))
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " has more than one ##" + key +
                                    " line: LocusCollector writes one");
    return text;
}

struct InputsSeen {
    int64 reads = 0;
    std::string groups;  // "A|B", sorted
};

InputsSeen inputsOf(ReadCache& reads)
{
    InputsSeen seen;
    seen.reads = reads.totalIndexedReads();
    std::vector<std::string> ids;
    for (const InputReadGroup& g : reads.inputSet->readGroups)
        if (g.ID)
            ids.push_back(g.ID);
    std::sort(ids.begin(), ids.end());
    for (const std::string& id : ids)
        seen.groups += (seen.groups.empty() ? "" : "|") + id;
    return seen;
}

// "reads=N;read_groups=..." back into its parts; false for another text.
bool parseInputs(const std::string& text, InputsSeen& out)
{
    const std::string readsKey = "reads=", groupsKey = ";read_groups=";
    const size_t groups = text.find(groupsKey);
    if (text.compare(0, readsKey.size(), readsKey) != 0 || groups == std::string::npos)
        return false;
    long n = 0;
    if (!unsignedNumber(text.substr(readsKey.size(), groups - readsKey.size()), LONG_MAX, n))
        return false;
    out.reads = n;
    out.groups = text.substr(groups + groupsKey.size());
    return true;
}

std::string describe(const InputsSeen& s)
{
    return (s.reads ? std::to_string(s.reads) + " reads, " : std::string()) + "read groups " +
           (s.groups.empty() ? std::string("none") : s.groups);
}

// What a reading of a score-info file's data lines found: their number and
// the first one describing a read its regions line leaves out.
struct RecordScan {
    int64 lines = 0;
    int64 outsideLine = 0;  // 1-based line number in the file, 0 when none
    std::string outsideRead;
};

// One data line against the spans: a line whose read has its mate on the
// same contig (no bad-mate bit in its flag word) describes a read of that
// contig, which lies in a span of the run that wrote it. Its start is not
// written: it lies before the read's end and, for a forward read, at or
// after its unclipped 5' position. False, with the read said, when no span
// can hold it.
bool recordInSpans(const std::string& line, const CoveredSpans& spans, std::string& read)
{
    const size_t tab = line.find('\t');
    size_t info = tab;
    for (int k = 0; k < 6 && info != std::string::npos; ++k)
        info = line.find('\t', info + 1);
    if (tab == std::string::npos || info == std::string::npos)
        return true;  // the reader refuses it with its own words
    std::vector<std::string> fields;
    splitString(line.substr(info + 1).c_str(), ";", fields);
    long fivePrime = 0, end = 0, flags = 0;
    if (fields.size() < 4 || parseWholeNumber(fields[0].c_str(), INT32_MIN, INT32_MAX, fivePrime) != 0 ||
        parseWholeNumber(fields[1].c_str(), 0, INT32_MAX, end) != 0 ||
        parseWholeNumber(fields[3].c_str(), 0, 0xffffff, flags) != 0)
        return true;
    if (flags & (long(XFLAG_BAD_MATE) << 16))
        return true;
    const std::string contig = line.substr(0, tab);
    const uint32 lowest = (flags & BAM_FREVERSE) || fivePrime < 0 ? 0 : static_cast<uint32>(fivePrime);
    if (spans.holds(contig, lowest, static_cast<uint32>(end)))
        return true;
    read = contig + " ending at " + std::to_string(end);
    return false;
}

// The data lines of a score-info file (every line not starting with '#').
// -1 when it cannot be read to its end.
int64 countDataLines(const std::string& path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        return -1;
    std::vector<char> buffer(1 << 20);
    int64 lines = 0;
    bool lineStart = true;
    for (;;) {
        const ssize_t n = in->read(buffer.data(), buffer.size());
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        const char* p = buffer.data();
        const char* end = p + n;
        while (p < end) {
            if (lineStart && *p != '#' && *p != '\n')
                ++lines;
            const char* newline = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!newline) {
                lineStart = false;
                break;
            }
            p = newline + 1;
            lineStart = true;
        }
    }
    return lines;
}

// Reads the data lines of a score-info file (every line not starting with
// '#'), each checked against the spans unless they cover everything (then
// only counted, at the speed of the bytes); false when it cannot be read to
// its end.
bool scanRecords(const std::string& path, const CoveredSpans& spans, RecordScan& scan)
{
    if (spans.everything) {
        scan.lines = countDataLines(path);
        return scan.lines >= 0;
    }
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        return false;
    std::string line;
    for (int64 number = 1;; ++number) {
        const ssize_t n = readLine(*in, line);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (line[0] == '#' || line[0] == '\n')
            continue;
        ++scan.lines;
        if (!scan.outsideLine && !recordInSpans(line, spans, scan.outsideRead))
            scan.outsideLine = number;
    }
}

// Refuses a file whose header's record count is not the number of its data
// lines (a file that lost lines would leave far mates unfound), and one
// holding a record of a read outside the spans its regions line claims.
void checkRecords(const std::string& owner, const std::string& path, const VCFHeader& header, const CoveredSpans& spans,
                  const char* regions)
{
    const char* text = metaLine(owner, path, header, kScoreRecordsKey);
    if (!text && spans.everything)
        return;
    long told = 0;
    if (text && !unsignedNumber(text, LONG_MAX, told))
        refuseLine(owner, path, kScoreRecordsKey, text, "the record count is a whole number, digits alone");
    RecordScan scan;
    if (!scanRecords(path, spans, scan))
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " cannot be read to its end");
    if (text && scan.lines != told)
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " holds " +
                                    std::to_string(scan.lines) + " records where LocusCollector wrote " +
                                    std::to_string(told) +
                                    ": the file lost records or was changed; run "
                                    "LocusCollector again");
    if (scan.outsideLine)
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " line " +
                                    std::to_string(scan.outsideLine) + " describes a read on " + scan.outsideRead +
                                    ", outside the spans of its ##" + kScoreRegionsKey + " line (" + regions +
                                    "): the line was changed or belongs to another file; run LocusCollector again");
}

// Refuses a regions line naming a contig the file's header lacks or a span
// past its contig's end: its records can lie on no other.
void checkRegionContigs(const std::string& owner, const std::string& path, const VCFHeader& header,
                        const CoveredSpans& spans, const char* text)
{
    std::map<std::string, uint32> lengths;
    const auto groups = header.getContigs();
    if (groups.empty())
        return;
    for (const Contig& c : groups.begin()->second)
        lengths[c.name] = c.length;
    const std::string problem = spans.outside(lengths);
    if (!problem.empty())
        refuseLine(owner, path, kScoreRegionsKey, text, problem);
}

}  // namespace

std::string scoreInputsText(ReadCache& reads)
{
    const InputsSeen seen = inputsOf(reads);
    return "reads=" + std::to_string(seen.reads) + ";read_groups=" + seen.groups;
}

void CoveredSpans::add(const char* contig, uint32 start, uint32 end)
{
    if (start >= end)
        return;
    std::vector<std::pair<uint32, uint32>>& list = spans[contig];
    list.emplace_back(start, end);
    std::sort(list.begin(), list.end());
    std::vector<std::pair<uint32, uint32>> merged;
    for (const auto& s : list) {
        if (!merged.empty() && s.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, s.second);
        else
            merged.push_back(s);
    }
    list.swap(merged);
}

std::string CoveredSpans::text(const std::map<std::string, uint32>& lengths) const
{
    if (firstGap(lengths).empty())
        return "all";
    std::string out;
    for (const auto& c : spans)
        for (const auto& s : c.second)
            out +=
                (out.empty() ? "" : ",") + c.first + ":" + std::to_string(s.first + 1) + "-" + std::to_string(s.second);
    // The reads without coordinates (a --shard NO_COOR run): they leave no
    // record, but the file says it was made.
    if (noCoor)
        out += (out.empty() ? "" : ",") + std::string(kNoCoorItem);
    return out;
}

bool CoveredSpans::holds(const std::string& contig, uint32 from, uint32 end) const
{
    if (everything)
        return true;
    auto it = spans.find(contig);
    if (it == spans.end())
        return false;
    for (const auto& s : it->second)
        if (s.first < end && s.second > from)
            return true;
    return false;
}

std::string CoveredSpans::outside(const std::map<std::string, uint32>& lengths) const
{
    for (const auto& c : spans) {
        auto length = lengths.find(c.first);
        if (length == lengths.end())
            return c.first + " is not a contig of the file";
        if (!c.second.empty() && c.second.back().second > length->second)
            return "a span of " + c.first + " ends past its length, " + std::to_string(length->second);
    }
    return std::string();
}

bool CoveredSpans::parse(const std::string& text)
{
    spans.clear();
    noCoor = false;
    everything = text == "all";
    if (everything)
        return true;
    std::vector<std::string> items;
    splitString(text.c_str(), ",", items);
    for (const std::string& item : items) {
        if (item == kNoCoorItem) {
            noCoor = true;
            continue;
        }
        // The contig name may hold ':' and '-': the span is after the last ':'.
        const size_t colon = item.rfind(':');
        const size_t dash = colon == std::string::npos ? std::string::npos : item.find('-', colon);
        long start = 0, end = 0;
        if (dash == std::string::npos || !unsignedNumber(item.substr(colon + 1, dash - colon - 1), UINT32_MAX, start) ||
            !unsignedNumber(item.substr(dash + 1), UINT32_MAX, end) || start < 1 || start - 1 > end)
            return false;
        add(item.substr(0, colon).c_str(), static_cast<uint32>(start - 1), static_cast<uint32>(end));
    }
    return !items.empty();
}

std::string CoveredSpans::firstGap(const std::map<std::string, uint32>& lengths) const
{
    if (everything)
        return std::string();
    for (const auto& c : lengths) {
        if (c.second == 0)
            continue;
        uint32 at = 0;
        auto it = spans.find(c.first);
        if (it != spans.end())
            for (const auto& s : it->second) {
                if (s.first > at)
                    break;
                at = std::max(at, s.second);
            }
        if (at < c.second)
            return c.first + ":" + std::to_string(at + 1) + "-" + std::to_string(c.second);
    }
    return std::string();
}

void CoveredSpans::merge(const CoveredSpans& other)
{
    everything = everything || other.everything;
    noCoor = noCoor || other.noCoor;
    for (const auto& c : other.spans)
        for (const auto& s : c.second)
            add(c.first.c_str(), s.first, s.second);
}

void checkScoreSources(const std::string& owner, const std::vector<std::string>& paths, ReadCache& reads, bool sharded)
{
    const InputsSeen ours = inputsOf(reads);
    CoveredSpans covered;
    bool anyRegions = false;
    std::string partial;  // the files of --shard runs, for the message
    for (const std::string& path : paths) {
        VCFCache cache(path.c_str());
        VCFHeader header;
        cache.readHeader(header);
        if (const char* text = metaLine(owner, path, header, kScoreInputsKey)) {
            InputsSeen theirs;
            if (!parseInputs(text, theirs))
                refuseLine(owner, path, kScoreInputsKey, text);
            // Records are compared when both sides know their count.
            if (theirs.groups != ours.groups || (theirs.reads && ours.reads && theirs.reads != ours.reads))
                throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) +
                                            " was written from other inputs (" + describe(theirs) +
                                            ") than this run's (" + describe(ours) + ")");
        }
        CoveredSpans spans;
        const char* regions = metaLine(owner, path, header, kScoreRegionsKey);
        if (regions) {
            if (!spans.parse(regions))
                refuseLine(owner, path, kScoreRegionsKey, regions);
            checkRegionContigs(owner, path, header, spans, regions);
            anyRegions = true;
            if (!spans.everything)
                partial += (partial.empty() ? "" : ", ") + redactSecrets(path);
        } else {
            // A file that does not say (an older one) is taken as whole.
            spans.everything = true;
        }
        checkRecords(owner, path, header, spans, regions ? regions : "all");
        covered.merge(spans);
    }
    if (!anyRegions)
        return;
    std::map<std::string, uint32> lengths;
    for (const Contig& c : reads.inputSet->contigs)
        lengths[c.name] = c.length;
    const std::string gap = covered.firstGap(lengths);
    if (!gap.empty())
        throw std::invalid_argument(owner + ": the score_info files cover only part of the inputs (" + partial +
                                    " from LocusCollector --shard runs): " + gap +
                                    " is in none of them; give the files of every shard" +
                                    (sharded ? std::string(": a --shard run needs them all too, as a read's far mate "
                                                           "may lie in any shard")
                                             : std::string()));
}
