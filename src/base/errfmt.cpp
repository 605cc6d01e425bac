/*
 * Turns error formats into the text to print and lists the formats known to the program. A single
 * catalogue is filled from the numbered messages and from the pointers that ERROR_FORMAT leaves in
 * the `err_fmt` section. It is constant after construction, so lookups need no lock, and each
 * thread formats into its own buffer.
 */
#include "base/errfmt.h"

#include <algorithm>
#include <cstdarg>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include "base/env.h"
#include "base/types.h"

// Bounds of the `err_fmt` section, provided by the linker. Weak, so a
// program without any entry still links.
extern "C" {
extern const char* const __start_err_fmt[] __attribute__((weak));
extern const char* const __stop_err_fmt[] __attribute__((weak));
}

namespace {

struct TextHash {
    size_t operator()(const char* s) const
    {
        // Hashes the characters, not the pointer, because equal literals in different units may
        // have different addresses. "ab" gives 97 * 131 + 98 = 12805.
        uint64 h = 0;
        for (; *s; ++s)
            h = h * 131 + static_cast<uint64>(static_cast<signed char>(*s));
        return static_cast<size_t>(h);
    }
};

struct TextEqual {
    bool operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }
};

typedef std::unordered_map<const char*, uint32, TextHash, TextEqual> UseCounts;
typedef std::unordered_map<const char*, const char*, TextHash, TextEqual> Numbered;

// Numbered messages, "(code) text"; none in this build.
const char* const numberedMessages[] = {nullptr};

class ErrorFormatCatalogue {
public:
    ErrorFormatCatalogue() : counts(10), numbered(10)
    {
        counts.max_load_factor(1);
        numbered.max_load_factor(1);
        for (const char* const* e = numberedMessages; *e; ++e) {
            const char* close = strchr(*e, ')');
            if (!close)
                continue;
            // The key is the text after ") ", pointing into the message itself: in "(12) Bad file"
            // the bracket is at 3 and the key starts at 5.
            numbered[close + 2] = *e;
        }
        // Both bounds are null when no entry was linked in. Otherwise every use of ERROR_FORMAT
        // adds one pointer, so a text used twice counts 2.
        if (__start_err_fmt && __stop_err_fmt)
            for (const char* const* p = __start_err_fmt; p < __stop_err_fmt; ++p)
                ++counts[*p];
    }

    const char* lookup(const char* format) const
    {
        auto it = numbered.find(format);
        if (it != numbered.end() && it->second)
            return it->second;
        thread_local char buffer[4096];
        // The format goes in as an argument, so its own conversions such as %s survive for the
        // caller's printf to fill in.
        snprintf(buffer, sizeof buffer, "Error: %s", format);
        return buffer;
    }

    void print(FILE* out) const;

private:
    UseCounts counts;
    Numbered numbered;
};

struct CaseLess {
    bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// Counts the insertions, deletions and replacements that turn a into b, keeping just two rows of
// the table: prev for the first i - 1 characters of a, cur for the first i. "abc" and "abd" are 1
// apart.
size_t editDistance(const char* a, const char* b)
{
    size_t n = strlen(a), m = strlen(b);
    std::vector<size_t> prev(m + 1), cur(m + 1);
    for (size_t j = 0; j <= m; ++j)
        prev[j] = j;
    for (size_t i = 1; i <= n; ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= m; ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] != b[j - 1])});
        std::swap(prev, cur);
    }
    return prev[m];
}

void ErrorFormatCatalogue::print(FILE* out) const
{
    std::map<long, std::set<const char*, CaseLess>> byCode;
    for (const auto& e : numbered) {
        const char* d = e.second;
        while (*d && !isdigit(static_cast<unsigned char>(*d)))
            ++d;
        // The code is the first number in the full message, or -1 when it has no digit.
        long code = *d ? strtol(d, nullptr, 10) : -1;
        byCode[code].insert(e.first);
    }
    std::vector<std::pair<uint32, const char*>> used;
    for (const auto& c : counts)
        used.emplace_back(c.second, c.first);
    // The sets below sort by text, so this order decides only which of several spellings differing
    // in case is kept: the first inserted, hence the most used.
    std::stable_sort(used.begin(), used.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& u : used)
        if (!numbered.count(u.second))
            byCode[-1].insert(u.second);
    for (const auto& group : byCode)
        if (group.first >= 0)
            for (const char* text : group.second)
                fprintf(out, "%ld\t%s", group.first, text);

    static const int top = static_cast<int>(envNumber(kEnvMatchErrorFormatTop, 1));
    for (const auto& group : byCode) {
        if (group.first >= 0)
            continue;
        for (const char* text : group.second) {
            fprintf(out, "%ld\t%s", group.first, text);
            std::map<size_t, const char*> best;
            for (const auto& e : numbered) {
                // Keyed by distance, so of equally distant texts the last one stays. With top 1,
                // distances 5, 3 and 7 leave only 3.
                best[editDistance(text, e.first)] = e.first;
                // The test for empty matters when top is negative, since size 0 would still exceed
                // it.
                while (static_cast<int>(best.size()) > top && !best.empty())
                    best.erase(std::prev(best.end()));
            }
            for (const auto& b : best)
                fprintf(stderr, "???\t%s", b.second);
        }
    }
}

const ErrorFormatCatalogue& catalogue()
{
    // Built on the first call, so a lookup from another unit's static initialiser also finds it
    // complete.
    static const ErrorFormatCatalogue instance;
    return instance;
}

// Built before main, so no lookup ever pays for it.
const ErrorFormatCatalogue& builtAtStartup = catalogue();

}  // namespace

const char* lookupErrorFormat(const char* format)
{
    return catalogue().lookup(format);
}

void printErrorFormats(FILE* out)
{
    catalogue().print(out);
}

std::string formatMessage(const char* fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}
