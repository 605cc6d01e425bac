#include "algo/dedup/scoresource.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/window/readcache.h"

const char kScoreInputsKey[] = "tarvesim_score_inputs";
const char kScoreRegionsKey[] = "tarvesim_score_regions";
const char kScoreRecordsKey[] = "tarvesim_score_records";

namespace {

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
    if (parseWholeNumber(text.substr(readsKey.size(), groups - readsKey.size()).c_str(), 0, LONG_MAX, n) != 0)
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

// Refuses a file whose header's record count is not the number of its data
// lines: a file that lost lines would leave far mates unfound.
void checkRecordCount(const std::string& owner, const std::string& path, const VCFHeader& header)
{
    size_t at = 0;
    const char* text = header.findMeta(kScoreRecordsKey, at);
    if (!text)
        return;
    long told = 0;
    if (parseWholeNumber(text, 0, LONG_MAX, told) != 0)
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " has a malformed ##" +
                                    kScoreRecordsKey + " line: " + text);
    const int64 held = countDataLines(path);
    if (held < 0)
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " cannot be read to its end");
    if (held != told)
        throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " holds " +
                                    std::to_string(held) + " records where LocusCollector wrote " +
                                    std::to_string(told) +
                                    ": the file lost records or was changed; run "
                                    "LocusCollector again");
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
    return out;
}

bool CoveredSpans::parse(const std::string& text)
{
    spans.clear();
    everything = text == "all";
    if (everything)
        return true;
    std::vector<std::string> items;
    splitString(text.c_str(), ",", items);
    for (const std::string& item : items) {
        // The contig name may hold ':' and '-': the span is after the last ':'.
        const size_t colon = item.rfind(':');
        const size_t dash = colon == std::string::npos ? std::string::npos : item.find('-', colon);
        long start = 0, end = 0;
        if (dash == std::string::npos ||
            parseWholeNumber(item.substr(colon + 1, dash - colon - 1).c_str(), 1, UINT32_MAX, start) != 0 ||
            parseWholeNumber(item.substr(dash + 1).c_str(), 0, UINT32_MAX, end) != 0 || start - 1 > end)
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
        size_t at = 0;
        if (const char* text = header.findMeta(kScoreInputsKey, at)) {
            InputsSeen theirs;
            if (!parseInputs(text, theirs))
                throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " has a malformed ##" +
                                            kScoreInputsKey + " line: " + text);
            // Records are compared when both sides know their count.
            if (theirs.groups != ours.groups || (theirs.reads && ours.reads && theirs.reads != ours.reads))
                throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) +
                                            " was written from other inputs (" + describe(theirs) +
                                            ") than this run's (" + describe(ours) + ")");
        }
        at = 0;
        CoveredSpans spans;
        if (const char* text = header.findMeta(kScoreRegionsKey, at)) {
            if (!spans.parse(text))
                throw std::invalid_argument(owner + ": score_info file " + redactSecrets(path) + " has a malformed ##" +
                                            kScoreRegionsKey + " line: " + text);
            anyRegions = true;
            if (!spans.everything)
                partial += (partial.empty() ? "" : ", ") + redactSecrets(path);
        } else {
            // A file that does not say (an older one) is taken as whole.
            spans.everything = true;
        }
        covered.merge(spans);
        checkRecordCount(owner, path, header);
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
