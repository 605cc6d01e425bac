#include "algo/cnv/hetsite.h"

#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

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

bool writeHetFile(const std::string& path, const std::vector<HetSite>& sites)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", f);
    for (const HetSite& s : sites)
        fprintf(f, "%s\t%u\t%d\t%d\n", s.contig.c_str(), s.position + 1, s.refCount, s.altCount);
    const bool failed = ferror(f) != 0;
    const int e = errno;
    if (fclose(f) != 0)
        return false;
    if (failed) {
        errno = e ? e : EIO;
        return false;
    }
    return true;
}

namespace {

[[noreturn]] void illFormedPileup()
{
    throw std::runtime_error("Ill-formed tumor pileup file.");
}

// A field as a C string, in a buffer the caller keeps.
const char* pileupFieldText(std::string_view field, std::string& buffer)
{
    buffer.assign(field.data(), field.size());
    return buffer.c_str();
}

// The 1-based position, as strtoul with base 0 reads it.
uint32_t pileupPosition(std::string_view field, std::string& buffer)
{
    const char* text = pileupFieldText(field, buffer);
    char* end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 0);
    if (end == text)
        throw std::invalid_argument("stoul");
    if (errno == ERANGE)
        throw std::out_of_range("stoul");
    // strtoul takes "-5" for a huge number; position 0 would wrap to the
    // largest 32-bit value; neither is a place on a contig.
    const char* digits = text + strspn(text, " \t\n\v\f\r");
    if (*digits == '-' || v < 1 || v > 0x100000000ul)
        illFormedPileup();
    return static_cast<uint32_t>(v - 1);
}

// A count: a decimal number up to its first other character (none: 0).
int32_t pileupCount(std::string_view field, std::string& buffer)
{
    const char* text = pileupFieldText(field, buffer);
    errno = 0;
    const long long v = strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < 0 || v > INT32_MAX)
        illFormedPileup();
    return static_cast<int32_t>(v);
}

// One line without its line end; appends its site unless it is skipped.
void parsePileupLine(std::string_view line, std::vector<HetSite>& sites, std::string& buffer)
{
    if (!line.empty() && (line[0] == '\0' || line[0] == '#' || line.substr(0, 6) == "CONTIG"))
        return;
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
    if (count < 4)
        illFormedPileup();
    HetSite site;
    site.position = pileupPosition(fields[1], buffer);
    site.refCount = pileupCount(fields[2], buffer);
    site.altCount = pileupCount(fields[3], buffer);
    // A site without reads gives its allele fraction no value, and dropping
    // it later would shift every later site's index.
    if (site.refCount == 0 && site.altCount == 0)
        illFormedPileup();
    site.contig.assign(fields[0].data(), fields[0].size());
    sites.push_back(std::move(site));
}

}  // namespace

std::vector<HetSite> parseTumorPileup(const std::string& text)
{
    std::vector<HetSite> sites;
    std::string buffer;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const size_t next = end == std::string::npos ? text.size() : end + 1;
        if (end == std::string::npos)
            end = text.size();
        if (end > at && text[end - 1] == '\r')
            --end;
        parsePileupLine(std::string_view(text).substr(at, end - at), sites, buffer);
        at = next;
    }
    return sites;
}

std::vector<HetSite> readTumorPileupFile(const char* path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in)
        throw std::invalid_argument("Failed to open tumor pileup file.");
    std::vector<HetSite> sites;
    std::string line, buffer;
    for (;;) {
        const ssize_t n = readLine(*in, line);
        if (n == 0)
            break;
        if (n < 0)
            throw std::runtime_error(std::string("Failed to read tumor pileup file ") + path + ": " + in->strerror());
        parsePileupLine(lineText(line), sites, buffer);
    }
    return sites;
}
