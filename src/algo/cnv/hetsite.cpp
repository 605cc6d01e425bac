#include "algo/cnv/hetsite.h"

#include <boost/math/special_functions/beta.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "algo/cnv/cnvfields.h"
#include "algo/cnv/textoutput.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

bool isHeterozygousSite(int64_t n, int64_t max, double pThresh)
{
    // n < max: the N slot outweighs every base; the minor count would be
    // negative, so there is no test and no heterozygous site.
    if (max == n || max == 0 || n < max)
        return false;
    const int64_t k = n - max;
    // P(X <= k) for X ~ Binomial(n, 1/2) is the complemented regularised
    // incomplete beta function 1 - I_0.5(k + 1, n - k) itself; taking it
    // from 1 once more would give P(X > k) and pass the lopsided sites.
    const double p = boost::math::ibetac(static_cast<double>(k + 1), static_cast<double>(n - k), 0.5);
    return 2.0 * p > pThresh;
}

void hetSiteCounts(const int32_t* counts, int refSlot, bool test, int minRawReads, double pThresh, int32_t* ref,
                   int32_t* alt)
{
    *ref = 0;
    *alt = 0;
    const int64_t n = static_cast<int64_t>(counts[0]) + counts[1] + counts[2] + counts[3];
    if (n + counts[HET_N_SLOT] < minRawReads)
        return;
    int64_t max = 0;
    for (int s = 0; s < HET_SLOTS; ++s)
        max = counts[s] > max ? counts[s] : max;
    if (test && !isHeterozygousSite(n, max, pThresh))
        return;
    const int32_t r = counts[refSlot];
    // The N slot (a reference base that is not A, C, G or T) is not among
    // the n bases: every A/C/G/T read then counts as alternate.
    *ref = r;
    *alt = static_cast<int32_t>(refSlot == HET_N_SLOT ? n : n - r);
}

int writeHetFile(const std::string& path, const std::vector<HetSite>& sites)
{
    FILE* f = openStagedFile(path);
    if (!f)
        return errno ? errno : EIO;
    fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f);
    for (const HetSite& s : sites)
        fprintf(f, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount);
    const int err = closeWrittenStream(f);
    if (err != 0) {
        discardOutput(path);
        return err;
    }
    completeOutput(path);
    return 0;
}

namespace {

// The reading of one pileup: its name for messages, the reference's
// contigs, and the line being read.
struct PileupReading {
    std::string name;
    std::map<std::string, size_t> contigIndex;
    const std::vector<Contig>* contigs;
    long line = 0;
    // The first blank line since the last site, 0 for none: blank lines at
    // the end are skipped, one between sites is refused.
    long blank = 0;
    std::vector<HetSite> sites;
    // Per site: its contig's index in the reference and its line.
    std::vector<std::pair<size_t, long>> order;

    [[noreturn]] void illFormed(const std::string& problem) const
    {
        throw std::runtime_error("Ill-formed tumor pileup file.\n" + name + " at line " + std::to_string(line) + ": " +
                                 problem);
    }
};

// A count: a whole decimal number of 32 bits, 0 or more.
int32_t pileupCount(const PileupReading& r, const char* field, const char* what)
{
    long v = 0;
    if (!wholeInteger(field, 0, INT32_MAX, v))
        r.illFormed(std::string(what) + " " + quotedField(field) + " is not a count (a whole number from 0 to 2^31-1)");
    return static_cast<int32_t>(v);
}

// One line without its line end; appends its site unless it is skipped.
void parsePileupLine(std::string_view line, PileupReading& r, std::string& buffer)
{
    if (!line.empty() && (line[0] == '\0' || line[0] == '#' || line.substr(0, 6) == "CONTIG"))
        return;
    // The fields, at runs of tabs; a fifth and later ones are left alone.
    std::string_view fields[4];
    int count = 0;
    size_t i = 0;
    while (count < 4) {
        while (i < line.size() && line[i] == '\t')
            ++i;
        if (i >= line.size())
            break;
        const size_t start = i;
        while (i < line.size() && line[i] != '\t')
            ++i;
        fields[count++] = line.substr(start, i - start);
    }
    if (count == 0) {
        if (r.blank == 0)
            r.blank = r.line;
        return;
    }
    if (r.blank != 0) {
        const long next = r.line;
        r.line = r.blank;
        r.illFormed("a blank line between the sites (they go on at line " + std::to_string(next) + ")");
    }
    if (count < 4)
        r.illFormed(std::to_string(count) + " fields, 4 expected (CONTIG, POSITION, REF_COUNT, ALT_COUNT)");
    HetSite site;
    site.contig.assign(fields[0].data(), fields[0].size());
    auto contig = r.contigIndex.find(site.contig);
    if (contig == r.contigIndex.end())
        r.illFormed("contig " + quotedField(site.contig.c_str()) + " is not in the reference");
    const Contig& c = (*r.contigs)[contig->second];
    buffer.assign(fields[1].data(), fields[1].size());
    uint64_t position = 0;
    // Decimal, leading zeros too: "0777" is position 777 in every table tool.
    if (!wholeDecimalPosition(buffer.c_str(), UINT32_MAX, position) || position == 0)
        r.illFormed("POSITION " + quotedField(buffer.c_str()) + " is not a position (a whole decimal number from 1)");
    if (position > c.length)
        r.illFormed("POSITION " + buffer + " lies past the end of contig " + site.contig + " (" +
                    std::to_string(c.length) + " bases)");
    site.position = static_cast<uint32_t>(position - 1);
    buffer.assign(fields[2].data(), fields[2].size());
    site.refCount = pileupCount(r, buffer.c_str(), "REF_COUNT");
    buffer.assign(fields[3].data(), fields[3].size());
    site.altCount = pileupCount(r, buffer.c_str(), "ALT_COUNT");
    // A site without reads gives its allele fraction no value, and dropping
    // it later would shift every later site's index.
    if (site.refCount == 0 && site.altCount == 0)
        r.illFormed("no reads at the site (REF_COUNT and ALT_COUNT both 0)");
    r.sites.push_back(std::move(site));
    r.order.emplace_back(contig->second, r.line);
}

// The sites in reference order (the order TNcnv writes them in, which a
// file sorted otherwise lost: the sites of a contig are segmented in file
// order), each site once.
std::vector<HetSite> sortedPileupSites(PileupReading& r)
{
    std::vector<size_t> index(r.sites.size());
    for (size_t i = 0; i < index.size(); ++i)
        index[i] = i;
    std::stable_sort(index.begin(), index.end(), [&r](size_t a, size_t b) {
        if (r.order[a].first != r.order[b].first)
            return r.order[a].first < r.order[b].first;
        return r.sites[a].position < r.sites[b].position;
    });
    std::vector<HetSite> sorted;
    sorted.reserve(index.size());
    for (size_t k = 0; k < index.size(); ++k) {
        const size_t i = index[k];
        if (k > 0 && r.order[index[k - 1]].first == r.order[i].first &&
            r.sites[index[k - 1]].position == r.sites[i].position) {
            // Counted twice, its reads would weigh twice.
            r.line = std::max(r.order[i].second, r.order[index[k - 1]].second);
            r.illFormed("site " + r.sites[i].contig + ":" + std::to_string(r.sites[i].position + 1) +
                        " is also on line " +
                        std::to_string(std::min(r.order[i].second, r.order[index[k - 1]].second)));
        }
        sorted.push_back(std::move(r.sites[i]));
    }
    return sorted;
}

PileupReading startPileup(const std::string& name, const std::vector<Contig>& contigs)
{
    PileupReading r;
    r.name = name;
    r.contigs = &contigs;
    for (size_t i = 0; i < contigs.size(); ++i)
        r.contigIndex.emplace(contigs[i].name, i);
    return r;
}

}  // namespace

std::vector<HetSite> parseTumorPileup(const std::string& text, const std::vector<Contig>& contigs,
                                      const std::string& name)
{
    PileupReading r = startPileup(name, contigs);
    std::string buffer;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        if (end > at && text[end - 1] == '\r')
            --end;
        ++r.line;
        parsePileupLine(std::string_view(text).substr(at, end - at), r, buffer);
        at = next;
    }
    return sortedPileupSites(r);
}

std::vector<HetSite> readTumorPileupFile(const std::string& path, const std::vector<Contig>& contigs)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::invalid_argument("Failed to open tumor pileup file.\n" + redactSecrets(path) + ": " +
                                    strerror(errno));
    PileupReading r = startPileup(redactSecrets(path), contigs);
    std::string line, buffer;
    for (;;) {
        const ssize_t n = readLine(*in, line);
        if (n == 0)
            break;
        if (n < 0)
            throw std::runtime_error("Failed to read tumor pileup file " + redactSecrets(path) + ": " + in->strerror());
        ++r.line;
        parsePileupLine(lineText(line), r, buffer);
    }
    return sortedPileupSites(r);
}
