#include "algo/varcal/variantdatum.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <sys/mman.h>
#include <strings.h>

#include "base/plaindecimal.h"
#include "readdata/io/mappedpages.h"
#include "readdata/vcf/vcfline.h"

namespace {

constexpr size_t kMappedPointBlock = 1 << 20;
constexpr size_t kPointPage = 4096;

size_t pointBlockBytes(size_t bytes)
{
    return (bytes + kPointPage - 1) & ~(kPointPage - 1);
}

}  // namespace

void* allocatePointBlock(size_t bytes)
{
    if (bytes < kMappedPointBlock)
        return ::operator new(bytes);
    // Huge pages where the system grants them: the points are written once
    // in order and read again by every training pass, and over small pages
    // each of those walks misses the address cache page after page (the
    // stores making the points took half the collection's time).
    const size_t rounded = pointBlockBytes(bytes);
    void* block = mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        throw std::bad_alloc();
    madvise(block, rounded, MADV_HUGEPAGE);
    mapInNow(block, rounded);
    return block;
}

void freePointBlock(void* block, size_t bytes)
{
    if (bytes < kMappedPointBlock)
        ::operator delete(block);
    else
        unmapPages(block, pointBlockBytes(bytes));
}

void Datum::resize(size_t n)
{
    annotations.resize(n, 0.0);
    isNull.resize(n, true);
}

int classifyAlleles(const char* ref, const char* alt, int& count)
{
    const size_t refLength = strlen(ref);
    int bits = 0;
    count = 0;
    for (const char* p = alt;;) {
        const char* comma = strchr(p, ',');
        const size_t n = comma ? static_cast<size_t>(comma - p) : strlen(p);
        ++count;
        if (n > 0 && !(n == refLength && memcmp(p, ref, n) == 0)) {
            if (n != refLength)
                bits |= kAlleleIndel;
            else
                bits |= n == 1 ? kAlleleSnp : kAlleleMnp;
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return bits;
}

namespace {

// strtod of the text from `value`, 0 where no number begins: a plain
// decimal read to `end` or to a comma (which stops strtod too) is read
// without it, the same value.
double leadingNumber(const char* value, const char* end)
{
    double v;
    const char* stop = readPlainDecimal(value, end, v);
    if (stop && (stop == end || *stop == ','))
        return v;
    // The text ends at ';', ',', a tab or the end of the line, all of which
    // stop strtod.
    char* parsed = nullptr;
    v = strtod(value, &parsed);
    return parsed == value ? 0.0 : v;
}

}  // namespace

double annotationValue(const char* value, int length)
{
    const double missing = std::numeric_limits<double>::quiet_NaN();
    // The annotators write "." and "nan" for values they cannot define: a
    // missing value, not a zero that would pull the models.
    if (length == 0 || (length == 1 && value[0] == '.') || (length == 3 && strncasecmp(value, "nan", 3) == 0))
        return missing;
    return leadingNumber(value, value + length);
}

namespace {

// FILTER names that let a line through: empty, ".", "PASS" in any case, or
// one the user asked to ignore.
bool filterPasses(const char* filter, const std::set<std::string>& ignored)
{
    std::string name;
    for (const char* p = filter;;) {
        const char* semi = strchr(p, ';');
        const size_t n = semi ? static_cast<size_t>(semi - p) : strlen(p);
        const bool neutral = n == 0 || (n == 1 && p[0] == '.') || (n == 4 && strncasecmp(p, "PASS", 4) == 0);
        if (!neutral) {
            name.assign(p, n);
            if (!ignored.count(name))
                return false;
        }
        if (!semi)
            return true;
        p = semi + 1;
    }
}

}  // namespace

bool fillVariantDatum(const VCFLine& line, VariantDatum& datum, const std::vector<std::string>& annotationNames,
                      int contigIndex, const std::set<std::string>& ignoredFilters)
{
    const char* ref = line.getRef();
    const char* alt = line.getAlt();
    datum.pos = line.pos;
    datum.refLength = static_cast<int>(strlen(ref));
    datum.contig = contigIndex;
    datum.snp = datum.alleleClass == kAlleleSnp && datum.alleleCount == 1;
    if (datum.snp) {
        const int d = std::abs(static_cast<int>(static_cast<unsigned char>(alt[0])) -
                               static_cast<int>(static_cast<unsigned char>(ref[0])));
        datum.transition = d == 6 || d == 17;
    }
    const char* qual = line.getQual();
    datum.qual = leadingNumber(qual, qual + strlen(qual));
    if (!filterPasses(line.getFilter(), ignoredFilters))
        return false;
    const size_t n = annotationNames.size();
    datum.annotations.assign(n, std::numeric_limits<double>::quiet_NaN());
    // A key given twice keeps its last value, as a key-value map would.
    // A caller's INFO holds dozens of keys of two or three letters: the
    // length and first letter turn nearly all away before a compare.
    for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) {
        const size_t length = static_cast<size_t>(it.keyLength);
        for (size_t k = 0; k < n; ++k) {
            const std::string& name = annotationNames[k];
            if (name.size() == length &&
                (length == 0 || (name[0] == it.key[0] && memcmp(name.data(), it.key, length) == 0)))
                datum.annotations[k] = annotationValue(it.value, it.valueLength);
        }
    }
    return true;
}
