/*
 * Prepares the alleles of given-alleles records for calling and reports the records that are left
 * out. The allele helpers filter ALTs, compare REF with the reference, drop duplicates and trim
 * shared ends, working on the caller's Allele objects. Separately, countGivenRecordsNotCalled
 * scans the file as text and sorts left-out records into two tallies, which
 * warnGivenRecordsNotCalled prints one at a time.
 */
#include "algo/vcalgo/givenalleles.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "base/errfmt.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

bool usableGivenAlt(const Allele& a)
{
    if (a.length == 0 || a.isSymbolic())
        return false;
    if (a.length == 1 && a.bases[0] == '*')
        return false;
    // memchr, not strchr: strchr finds a zero byte (the code of a symbolic
    // name outside the table, "<DEL>") as the text's terminator.
    for (int i = 0; i < a.length; ++i)
        if (!std::memchr("ACGTN", a.bases[i], 5))
            return false;
    return true;
}

bool givenRefMatches(const Allele& ref, uint32_t pos, const char* window, uint32_t windowStart, uint32_t windowEnd)
{
    if (ref.isSymbolic())
        return true;
    auto acgt = [](char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; };
    for (int i = 0; i < ref.length; ++i) {
        const uint32_t p = pos + static_cast<uint32_t>(i);
        // A REF may reach past either end of the window; bases outside it cannot be compared and
        // count as no mismatch.
        if (p < windowStart || p >= windowEnd)
            continue;
        const char a = static_cast<char>(std::toupper(static_cast<unsigned char>(ref.bases[i])));
        const char b = static_cast<char>(std::toupper(static_cast<unsigned char>(window[p - windowStart])));
        if (acgt(a) && acgt(b) && a != b)
            return false;
    }
    return true;
}

void throwGivenRefMismatch(const std::string& algo, const std::string& path, const char* contig, uint32_t pos,
                           const Allele& ref)
{
    // pos is 0-based while the message gives the 1-based VCF position, hence the + 1. The
    // precision in %.*s limits the output to ref.length bases.
    THROW_ERROR(std::runtime_error,
                "%s: the record at %s:%u of the given-alleles file %s has REF %.*s, which the reference does not "
                "hold there\n",
                algo.c_str(), contig, pos + 1, redactSecrets(path).c_str(), ref.length, ref.bases);
}

void dropRepeatedGivenAlts(const Allele& ref, std::vector<Allele>& alts)
{
    auto same = [](const Allele& a, const Allele& b) {
        return a.length == b.length && std::memcmp(a.bases, b.bases, static_cast<size_t>(a.length)) == 0;
    };
    // Compacts in place: alts[0..kept) holds the distinct ALTs so far, in their original order,
    // and kept never passes i, so no unread entry is overwritten. With REF A and ALTs C, A, C, G,
    // the second and third are dropped and C, G remain.
    size_t kept = 0;
    for (size_t i = 0; i < alts.size(); ++i) {
        bool repeated = same(alts[i], ref);
        for (size_t j = 0; j < kept && !repeated; ++j)
            repeated = same(alts[i], alts[j]);
        if (!repeated)
            alts[kept++] = alts[i];
    }
    alts.resize(kept);
}

void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos)
{
    // The suffix goes first, which keeps an indel at its leftmost position within these alleles.
    // REF GCAA with ALT GCA at pos 10 loses the final A (GCA, GC), then the leading G, giving CA
    // and C at pos 11. Only pointers and lengths move; the bases themselves are untouched.
    for (;;) {
        bool ok = ref.length > 1;
        for (const Allele& a : alts)
            ok = ok && a.length > 1 && a.bases[a.length - 1] == ref.bases[ref.length - 1];
        if (!ok)
            break;
        --ref.length;
        for (Allele& a : alts)
            --a.length;
    }
    for (;;) {
        bool ok = ref.length > 1;
        for (const Allele& a : alts)
            ok = ok && a.length > 1 && a.bases[0] == ref.bases[0];
        if (!ok)
            break;
        ++ref.bases;
        --ref.length;
        for (Allele& a : alts) {
            ++a.bases;
            --a.length;
        }
        // Each base cut from the front shifts the allele's start one to the right; the suffix loop
        // needs no such step.
        ++pos;
    }
}

namespace {

// An ALT piece the callers genotype: bases (N included, either case); "*",
// a symbolic allele or a breakend is none.
bool callableGivenAlt(std::string_view alt)
{
    // Lower case passes here because the text comes straight from the file, whereas usableGivenAlt
    // accepts upper case only.
    return !alt.empty() && alt.find_first_not_of("ACGTNacgtn") == std::string_view::npos;
}

void noteLeftOut(GivenRecordsLeftOut& r, uint64_t line, const std::string_view (&columns)[7], std::string_view why)
{
    if (r.count++ > 0)
        return;
    r.firstLine = line;
    // The text is copied because the columns are views into the line buffer, which the next read
    // overwrites.
    r.first.assign(columns[0]).append(":").append(columns[1]).append(" ").append(columns[3]).append(" ").append(why);
}

}  // namespace

GivenRecordsNotCalled countGivenRecordsNotCalled(const std::string& algo, const std::string& path)
{
    std::unique_ptr<IOHandle> in(openInputByContent(path.c_str()));
    if (!in)
        THROW_ERROR(std::invalid_argument, "%s: Failed to open file %s: %s\n", algo.c_str(),
                    redactSecrets(path).c_str(), errorText(errno));
    GivenRecordsNotCalled out;
    std::string line;
    std::string_view columns[7];
    for (uint64_t number = 1;; ++number) {
        const ssize_t got = readLine(*in, line);
        if (got == 0)
            break;
        // Zero from readLine is the normal end of the file; a negative value is a read failure and
        // must throw, or a partial count would pass for the whole file.
        if (got < 0)
            THROW_ERROR(std::invalid_argument, "%s: Failed to read file %s: %s\n", algo.c_str(),
                        redactSecrets(path).c_str(), in->strerror());
        const std::string_view text = lineText(line);
        if (text.empty() || text[0] == '#')
            continue;
        size_t n = 0;
        // Splits off the first seven tab-separated columns, CHROM to FILTER, and ignores the rest.
        // The last column found may end at a tab or at the end of the text.
        for (size_t from = 0; n < 7;) {
            const size_t tab = text.find('\t', from);
            columns[n++] = text.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
            if (tab == std::string_view::npos)
                break;
            from = tab + 1;
        }
        // A line with fewer than seven columns has no FILTER to judge, so it enters neither tally.
        if (n < 7)
            continue;
        bool anyAlt = false;
        // One callable ALT is enough to keep the record: "*,T" fails on the first piece, succeeds
        // on the second and ends the loop.
        for (size_t from = 0; !anyAlt;) {
            const size_t comma = columns[4].find(',', from);
            anyAlt = callableGivenAlt(
                columns[4].substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
            if (comma == std::string_view::npos)
                break;
            from = comma + 1;
        }
        const std::string_view filter = columns[6];
        // The ALT test comes first, so a record that fails both tests is counted once, under
        // noAlt.
        if (!anyAlt)
            noteLeftOut(out.noAlt, number, columns, columns[4]);
        else if (filter != "PASS" && filter != ".")
            noteLeftOut(out.filtered, number, columns, filter);
    }
    return out;
}

void warnGivenRecordsNotCalled(const std::string& algo, const std::string& path, const GivenRecordsLeftOut& records,
                               const char* what)
{
    if (records.count)
        fprintf(stderr, "Warning: %s: --given %s: %llu records %s and are not called; the first is line %llu (%s)\n",
                algo.c_str(), redactSecrets(path).c_str(), static_cast<unsigned long long>(records.count), what,
                static_cast<unsigned long long>(records.firstLine), records.first.c_str());
}
