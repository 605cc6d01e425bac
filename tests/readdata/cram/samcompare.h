#ifndef TESTS_READDATA_CRAM_SAMCOMPARE_H
#define TESTS_READDATA_CRAM_SAMCOMPARE_H

// The record comparison of samcompare.py, in the test process: a CRAM round
// trip of a whole sample is some 200,000 records, which Python takes seconds
// to split and sort where this takes a fraction of one. The rules are
// samcompare.py's (keep the two alike):
//
// Records (headers skipped) are compared in order: the eleven fields, with
// M, = and X runs of the CIGAR taken as one M run (CRAM keeps matches
// against the reference, not how they were written), and the tags as a
// multiset. MD and NM tags that the expected record lacks are ignored in the
// actual one (readers regenerate them). With `rebuilt` (CRAM before 3.0), a
// mapped record without bases may come back with bases of its CIGAR's
// length and no qualities: readers rebuild them from the reference.
// `clearFlags` are flag bits cleared in the expected records first (a format
// that cannot hold them).
//
// Also the splitting helpers the CRAM tests use on large SAM texts: views
// into the text, no copy per field.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <istream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace samtext {

// The lines of `text` without their newlines (a last line without one too).
inline std::vector<std::string_view> lines(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The tab-separated fields of `line`, into `out` (cleared first).
inline void fields(std::string_view line, std::vector<std::string_view>& out)
{
    out.clear();
    size_t at = 0;
    while (true) {
        size_t end = line.find('\t', at);
        out.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
}

inline std::string join(const std::vector<std::string_view>& f, size_t from = 0, size_t to = std::string::npos)
{
    std::string out;
    for (size_t i = from; i < std::min(to, f.size()); i++) {
        if (i > from)
            out += '\t';
        out.append(f[i].data(), f[i].size());
    }
    return out;
}

// `line` with its tags (fields 12 on) in byte order.
inline std::string sortedTags(std::string_view line)
{
    std::vector<std::string_view> f;
    fields(line, f);
    if (f.size() > 12)
        std::sort(f.begin() + 11, f.end());
    return join(f);
}

// M, = and X runs of a CIGAR as one M run.
inline std::string cigarNorm(std::string_view c)
{
    if (c == "*")
        return std::string(c);
    std::string out;
    long pending = 0;
    size_t at = 0;
    while (at < c.size()) {
        size_t op = c.find_first_not_of("0123456789", at);
        if (op == std::string_view::npos)
            return std::string(c);  // malformed: compared as written
        long n = std::strtol(std::string(c.substr(at, op - at)).c_str(), nullptr, 10);
        char o = c[op];
        if (o == 'M' || o == '=' || o == 'X') {
            pending += n;
        } else {
            if (pending)
                out += std::to_string(pending) + "M";
            pending = 0;
            out += std::to_string(n) + o;
        }
        at = op + 1;
    }
    if (pending)
        out += std::to_string(pending) + "M";
    return out;
}

inline long queryLength(std::string_view c)
{
    long sum = 0;
    size_t at = 0;
    while (at < c.size()) {
        size_t op = c.find_first_not_of("0123456789", at);
        if (op == std::string_view::npos)
            break;
        char o = c[op];
        if (o == 'M' || o == 'I' || o == 'S' || o == '=' || o == 'X')
            sum += std::strtol(std::string(c.substr(at, op - at)).c_str(), nullptr, 10);
        at = op + 1;
    }
    return sum;
}

// The differences of the SAM texts read from `expected` and `actual` by the
// rules above, line by line (a whole sample's text is never held at once):
// "" when they hold the same records, else the first five differing records
// and the count, as samcompare.py prints them.
inline std::string differences(std::istream& expected, std::istream& actual, bool rebuilt, int clearFlags = 0)
{
    auto next = [](std::istream& in, std::string& line) {
        while (std::getline(in, line))
            if (!line.empty() && line[0] != '@')
                return true;
        return false;
    };
    std::string report, el, al;
    long bad = 0, n = 0, extraExpected = 0, extraActual = 0;
    std::vector<std::string_view> e, a;
    while (true) {
        bool haveE = next(expected, el), haveA = next(actual, al);
        if (!haveE || !haveA) {
            while (haveE && ++extraExpected)
                haveE = next(expected, el);
            while (haveA && ++extraActual)
                haveA = next(actual, al);
            break;
        }
        n++;
        if (el == al)
            continue;
        fields(el, e);
        fields(al, a);
        e.resize(std::max<size_t>(e.size(), 11));
        a.resize(std::max<size_t>(a.size(), 11));
        std::vector<std::string> fe(e.begin(), e.begin() + 11), fa(a.begin(), a.begin() + 11);
        fe[1] = std::to_string(std::atol(fe[1].c_str()) & ~static_cast<long>(clearFlags));
        if (rebuilt && fe[9] == "*" && !(std::atol(fe[1].c_str()) & 4) && fe[5] != "*" &&
            static_cast<long>(fa[9].size()) == queryLength(fe[5]) && fa[10] == "*")
            fa[9] = "*";
        if (fe[5] != fa[5]) {
            fe[5] = cigarNorm(fe[5]);
            fa[5] = cigarNorm(fa[5]);
        }
        std::vector<std::string_view> te(e.begin() + 11, e.end()), ta(a.begin() + 11, a.end());
        std::sort(te.begin(), te.end());
        std::sort(ta.begin(), ta.end());
        if (te != ta) {
            auto has = [&](std::string_view key) {
                for (std::string_view t : te)
                    if (t.substr(0, 2) == key)
                        return true;
                return false;
            };
            ta.erase(std::remove_if(ta.begin(), ta.end(),
                                    [&](std::string_view t) {
                                        std::string_view k = t.substr(0, 2);
                                        return (k == "MD" || k == "NM") && !has(k);
                                    }),
                     ta.end());
        }
        if (fe != fa || te != ta) {
            if (++bad <= 5) {
                std::vector<std::string_view> we(fe.begin(), fe.end()), wa(fa.begin(), fa.end());
                we.insert(we.end(), te.begin(), te.end());
                wa.insert(wa.end(), ta.begin(), ta.end());
                report += "record " + std::to_string(n) + " differs:\n  expected " + join(we).substr(0, 600) +
                          "\n  read     " + join(wa).substr(0, 600) + "\n";
            }
        }
    }
    if (extraExpected || extraActual) {
        report = "record count " + std::to_string(n + extraExpected) + " expected, " + std::to_string(n + extraActual) +
                 " read\n" + report;
        bad++;
    }
    if (bad)
        report += std::to_string(bad) + " records differ\n";
    return report;
}

inline std::string differences(const std::string& expected, const std::string& actual, bool rebuilt, int clearFlags = 0)
{
    std::istringstream e(expected), a(actual);
    return differences(e, a, rebuilt, clearFlags);
}

// The files `expected` and `actual`, compared as above.
inline std::string fileDifferences(const std::string& expected, const std::string& actual, bool rebuilt,
                                   int clearFlags = 0)
{
    std::ifstream e(expected), a(actual);
    if (!e || !a)
        return "cannot read " + expected + " or " + actual + "\n";
    return differences(e, a, rebuilt, clearFlags);
}

}  // namespace samtext

#endif
