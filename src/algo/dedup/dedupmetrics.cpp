/*
 * Writes the counters of a run either as a finished table or as a partial file, and adds partial
 * files up again. A partial file carries library names, run lines and raw counters, because the
 * derived columns cannot be summed across shards. The reader accumulates those counters into the
 * same per-library maps the writer takes, so a merge can write its table with the code a full run
 * uses. The library size is worked out only at that last stage, from the summed counts.
 */
#include "algo/dedup/dedupmetrics.h"

#include <boost/math/tools/roots.hpp>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/algo/partialrun.h"
#include "base/errfmt.h"
#include "base/outputstage.h"

namespace {

// The order and number of columns must match the row written by writeDedupMetrics. unreadableLine
// also recognises a finished table by the first word and its tab.
const char* const kHeader = "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                            "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\t"
                            "READ_PAIR_OPTICAL_DUPLICATES\tPERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n";

// A counter that was never raised has no entry and reads as zero.
int64 countOf(const std::map<std::string, int64>& m, const char* name)
{
    auto it = m.find(name);
    return it == m.end() ? 0 : it->second;
}

}  // namespace

// Estimates the number X of distinct pairs in the library from U = X * (1 - exp(-N / X)), with N
// pairs read and U unique. It solves for x = X / N, where c = U / N. For 1000 pairs of which 800
// are unique x is about 2.154, so the result is about 2154. Without duplicates or pairs there is
// no estimate and it returns 0; -1 means that no root was bracketed.
int64 estimateLibrarySize(int64 readPairs, int64 uniquePairs)
{
    const int64 n = readPairs, u = uniquePairs;
    if (n <= u || n <= 0)
        return 0;
    const double c = static_cast<double>(u) / static_cast<double>(n);
    auto f = [c](double x) { return c / x - 1 + std::exp(-1 / x); };
    // At x = c the first two terms cancel and f is exp(-1 / c), above zero. At -1 / log(c) the
    // exponential equals c and f falls below zero. For c = 0.8 the search runs from 0.8 to about
    // 4.48.
    const double lo = c, hi = -1 / std::log(c);
    // With U = 0 both bounds are undefined: no root to look for.
    if (u == 0 || f(lo) <= 0 || f(hi) >= 0) {
        fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
        return -1;
    }
    // The cap is set as high as it goes so that the width of the interval, measured on x, is what
    // normally ends the search.
    boost::uintmax_t iterations = std::numeric_limits<boost::uintmax_t>::max();
    auto tolerance = [](double a, double b) { return b - a <= 1e-10; };
    std::pair<double, double> r = boost::math::tools::bisect(f, lo, hi, tolerance, iterations);
    // x is relative to the pairs read, so the middle of the interval is scaled by n to give pairs
    // again.
    return static_cast<int64>(std::nearbyint((r.first + r.second) / 2 * static_cast<double>(n)));
}

void writeDedupMetrics(const LibraryTotals& totals, const std::vector<std::string>& libraryNames,
                       const std::string& path, bool partial, const std::string& runLines)
{
    // Written under staging and completed at the end, so a failed write does not leave half a
    // table under the final name.
    FILE* out = openStagedFile(path);
    if (!out) {
        char text[256];
        snprintf(text, sizeof text, "Failed to open file %s for write, %s\n", path.c_str(), strerror(errno));
        throw std::runtime_error(text);
    }
    if (partial) {
        // The names come before the counters because the reader checks each library index against
        // the names it has seen so far.
        for (const std::string& name : libraryNames)
            fprintf(out, "#LIBRARY %s\n", name.c_str());
        fputs(runLines.c_str(), out);
        for (size_t lib = 0; lib < totals.size(); ++lib)
            for (const auto& kv : totals[lib])
                fprintf(out, "%d %s %zd\n", static_cast<int>(lib), kv.first.c_str(), static_cast<ssize_t>(kv.second));
    } else {
        fputs(kHeader, out);
        for (size_t lib = 0; lib < totals.size(); ++lib) {
            const std::map<std::string, int64>& m = totals[lib];
            int64 paired = countOf(m, "paired"), unpaired = countOf(m, "unpaired");
            // The counters count reads, and the table counts pairs: 10 paired reads are 5 pairs.
            int64 pairs = paired / 2, dupedPairs = countOf(m, "duped_paired") / 2;
            int64 examined = paired + unpaired;
            // A library of secondary, supplementary or unmapped reads only
            // has nothing to divide by.
            double percent = countOf(m, "reads") == 0 || examined == 0
                                 ? 0.0
                                 : static_cast<double>(countOf(m, "duped")) / static_cast<double>(examined);
            int64 unique = pairs - dupedPairs;
            // Optical duplicates are taken off the pairs read but not off the unique ones. With
            // 1000 pairs, 200 duplicate and 50 of those optical, the estimate is made from 950 and
            // 800. The column holds 0 or -1 when there is no estimate.
            int64 size = estimateLibrarySize(pairs - countOf(m, "optical_dup"), unique);
            const std::string& name = lib < libraryNames.size() ? libraryNames[lib] : std::string();
            fprintf(out, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n",
                    name.empty() ? "Unknown Library" : name.c_str(), static_cast<long>(unpaired),
                    static_cast<long>(pairs), static_cast<long>(countOf(m, "secondary_supplementary")),
                    static_cast<long>(countOf(m, "unmapped")), static_cast<long>(countOf(m, "duped_unpaired")),
                    static_cast<long>(dupedPairs), static_cast<long>(countOf(m, "optical_dup")), percent,
                    static_cast<long long>(size));
            // Bin i is the expected gain in unique pairs from i times the present sequencing. With
            // 1000 pairs, 800 unique, none optical and a size of 2154, bin 1 is about 1 and bin 2
            // about 1.63. A positive size implies that unique is not zero, so the division holds.
            if (totals.size() == 1 && size > 0) {
                fputs("\n#HISTOGRAM\nBIN\tVALUE\n", out);
                double s = static_cast<double>(size), p = static_cast<double>(pairs), u = static_cast<double>(unique);
                for (int i = 1; i <= 100; ++i)
                    fprintf(out, "%.1f\t%f\n", static_cast<double>(i), s * (1 - std::exp(-i * p / s)) / u);
            }
        }
    }
    bool failed = ferror(out) != 0;
    int err = errno;
    // fclose stands first so that it runs even after an earlier write error. Its errno is used
    // only if there was no such error, which keeps the first cause in the message.
    if (fclose(out) != 0 || failed) {
        if (!failed)
            err = errno;
        discardOutput(path);
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", "Dedup", path.c_str(), strerror(err));
    }
    completeOutput(path);
}

namespace {

// Why line `number` of a partial metrics file cannot be read, as the line
// after "Dedup: cannot read file PATH".
std::string unreadableLine(const std::string& path, long number, const char* line)
{
    // A finished table given instead of a part: its header line comes first.
    if (number == 1 && !strncmp(line, "LIBRARY\t", 8))
        return "Dedup: " + path +
               " is a finished metrics table, not the partial file of a --shard run: --merge adds up the partial "
               "files the Dedup --shard runs wrote with --metrics";
    return "Dedup: " + path + " line " + std::to_string(number) +
           " is not a partial metrics line (library index, counter name, count)";
}

}  // namespace

// Adds the counters of every part into totals by library index and counter name, so "0 paired 500"
// in one part and "0 paired 300" in another give 800. This relies on all parts numbering their
// libraries alike. The checks on which runs wrote the parts come after the adding.
void readPartialMetrics(const std::vector<std::string>& paths, LibraryTotals& totals,
                        std::vector<std::string>& libraryNames)
{
    // A part given twice would have its counts added twice.
    checkPartsGivenOnce("Dedup", paths);
    std::vector<std::pair<std::string, PartialRun>> runs;
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& path : paths) {
        runs.emplace_back(path, PartialRun());
        FILE* in = fopen(path.c_str(), "r");
        if (!in)
            throw std::invalid_argument("Dedup: cannot open file " + path + ", " + strerror(errno));
        std::vector<std::string> names;
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        long number = 0;
        std::string bad;
        while (bad.empty() && (n = getline(&line, &cap, in)) >= 0) {
            ++number;
            if (!strncmp(line, "#LIBRARY", 8)) {
                char word[4096] = "";
                if (strlen(line + 8) > 4096 + 8)
                    bad = unreadableLine(path, number, line);
                else if (sscanf(line + 8, "%4095s", word) < 1)
                    word[0] = 0;
                // A library without a name still takes its place as an empty string, since the
                // counter lines refer to libraries by position.
                names.push_back(word);
                continue;
            }
            if (!strncmp(line, "#CommandLine ", 13)) {
                std::string text(line + 13);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                runs.back().second.parse(text);
                continue;
            }
            // Contigs are taken from the first part only, found by comparing addresses; repeating
            // them for each part would only fill the list with duplicates.
            if (!strncmp(line, "#contig ", 8) && &path == &paths.front()) {
                char contig[4096];
                long length = 0;
                if (strlen(line) < sizeof contig && sscanf(line + 8, "%4095s %ld", contig, &length) == 2)
                    contigs.emplace_back(contig, length);
                continue;
            }
            if (line[0] == '#')
                continue;
            int lib = 0;
            char counter[4096];
            ssize_t count = 0;
            // Partial files come from runs over the same inputs: a library
            // the file does not name, or an over-long name, is damage.
            if (static_cast<size_t>(n) >= sizeof counter || sscanf(line, "%d %4095s %zd", &lib, counter, &count) != 3 ||
                lib < 0 || static_cast<size_t>(lib) >= std::max(names.size(), libraryNames.size()) ||
                strlen(counter) > 255) {
                bad = unreadableLine(path, number, line);
                break;
            }
            if (totals.size() <= static_cast<size_t>(lib))
                totals.resize(static_cast<size_t>(lib) + 1);
            totals[static_cast<size_t>(lib)][counter] += count;
        }
        // Released before the throw below, so a bad line leaks neither the buffer nor the open
        // file.
        free(line);
        fclose(in);
        if (!bad.empty())
            throw std::invalid_argument("Dedup: cannot read file " + path + "\n" + bad);
        // The first part that names libraries settles the names for the merged table.
        if (libraryNames.empty())
            libraryNames = names;
    }
    // Parts written before runs were named in them are taken as they are;
    // once one names its run, every part must.
    bool named = false;
    for (const auto& r : runs)
        named = named || !r.second.algorithm.empty();
    if (!named)
        return;
    PartialRunSet set("Dedup");
    for (const auto& r : runs)
        set.add(r.first, r.second);
    // Dedup counts the unmapped reads in the NO_COOR shard: a set of parts
    // without it reports fewer UNMAPPED_READS, as one without a contig
    // reports fewer of everything.
    if (!contigs.empty())
        contigs.emplace_back("NO_COOR", 1);
    set.warnGaps(contigs);
}
