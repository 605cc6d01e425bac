/*
 * Reads recorded command lines back into run facts and checks the parts of a merge against each
 * other. parse splits the line into words and reads options in two passes, one before "--algo" and
 * one after the algorithm's name. add compares a run with the first one taken and collects its
 * shard regions in `covered`, and gaps subtracts that coverage from the contigs, so every part has
 * to be added before gaps or warnGaps is called. Once one part's extent is unknown, no gaps are
 * reported for the whole set.
 */
#include "algo/algo/partialrun.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

// The quoted word at `at` ("\"t b.bam\"", a name holding a blank) into
// `word`, and the place after its closing quote into `end`. Only a quoted
// text that holds a blank and ends at a blank or at the end of the line is
// one: a bare name (every name of earlier releases, every name without a
// blank) is read as it is written, quotes included.
bool quotedWord(const std::string& text, size_t at, std::string& word, size_t& end)
{
    // Needs `at` inside the text, which the loop of commandWords ensures. `word` and `end` are
    // written only on success.
    if (text[at] != '"')
        return false;
    std::string out;
    bool blank = false;
    for (size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        // An escaped character is taken as it stands: \" does not close the word, and an escaped
        // blank does not count as the blank a quoted word must hold.
        if (c == '\\' && i + 1 < text.size()) {
            out += text[++i];
            continue;
        }
        if (c == '"') {
            // "t b.bam" in quotes passes; "tb.bam" in quotes holds no blank, so it is refused here
            // and commandWords keeps it with its quotes.
            if (!blank || (i + 1 < text.size() && text[i + 1] != ' '))
                return false;
            word = out;
            end = i + 1;
            return true;
        }
        blank = blank || c == ' ';
        out += c;
    }
    return false;
}

std::vector<std::string> commandWords(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        std::string quoted;
        size_t end = 0;
        if (quotedWord(text, at, quoted, end)) {
            out.push_back(quoted);
            // Steps over the blank after the closing quote. At the end of the line this puts `at`
            // one past the size, which still ends the loop.
            at = end + 1;
            continue;
        }
        end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        // Where blanks follow each other, end equals at and no empty word is stored.
        if (end > at)
            out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::string runFileName(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The value of option `word` at w: "--name value" or "--name=value".
bool runOptionValue(const std::vector<std::string>& w, size_t& k, const char* shortName, const char* longName,
                    std::string& value)
{
    const std::string& word = w[k];
    std::string lng = std::string("--") + longName;
    // Taking the value moves k onto it, so the caller's own ++k goes on to the next option. An
    // option that is the last word has no value and does not match.
    if ((shortName && word == shortName) || word == lng) {
        if (k + 1 >= w.size())
            return false;
        value = w[++k];
        return true;
    }
    // The '=' is part of the comparison, so "--input_digest=X" is not taken for "--input" with a
    // value.
    if (word.compare(0, lng.size() + 1, lng + "=") == 0) {
        value = word.substr(lng.size() + 1);
        return true;
    }
    return false;
}

std::string joinedNames(const std::vector<std::string>& list)
{
    std::string s;
    for (const std::string& x : list)
        s += (s.empty() ? "" : " ") + x;
    return s.empty() ? "(none)" : s;
}

}  // namespace

bool PartialRun::parse(const std::string& commandLine)
{
    std::vector<std::string> w = commandWords(commandLine);
    size_t k = 1;  // the program's name first
    // Lists grow and single values are overwritten by a later option, so each command line needs a
    // fresh PartialRun.
    for (; k < w.size() && w[k] != "--algo"; ++k) {
        std::string v;
        if (runOptionValue(w, k, "-r", "reference", v))
            reference = v;
        else if (runOptionValue(w, k, "-i", "input", v))
            inputs.push_back(runFileName(v));
        else if (runOptionValue(w, k, nullptr, "shard", v))
            shards.push_back(v);
        else if (runOptionValue(w, k, nullptr, "interval", v)) {
            intervals = true;
            intervalName = v;
        } else if (runOptionValue(w, k, nullptr, "input_digest", v))
            inputDigests.push_back(v);
        else if (runOptionValue(w, k, nullptr, "interval_digest", v))
            intervalDigest = v;
    }
    // Also false when "--algo" is the last word. The fields read before it stay filled.
    if (k + 1 >= w.size())
        return false;
    algorithm = w[k + 1];
    // Starts after the algorithm's name. Only the emit mode is looked for here, so an algorithm's
    // own "--input" or "--shard" is not mixed with the driver's.
    for (k += 2; k < w.size(); ++k) {
        std::string v;
        if (runOptionValue(w, k, nullptr, "emit_mode", v))
            emitMode = v;
    }
    return true;
}

void PartialRunSet::refuse(const std::string& path, const std::string& what, const std::string& sameWhat) const
{
    // `what` tells how this part differs, with the first part's value in parentheses; `sameWhat`
    // ends the advice.
    throw std::invalid_argument(caller + ": partial file " + path + " " + what + ", unlike " + firstPath +
                                ": give the partial files of runs " + sameWhat);
}

void PartialRunSet::add(const std::string& path, const PartialRun& run)
{
    // The algorithm is checked before the set changes in any way.
    if (run.algorithm.empty())
        throw std::invalid_argument(caller + ": partial file " + path + " names no " + caller +
                                    " run in its header: give the partial files of " + caller + " --shard runs");
    if (run.algorithm != caller)
        throw std::invalid_argument(caller + ": partial file " + path + " was written by " + run.algorithm + ", not " +
                                    caller + ": give the partial files of " + caller + " --shard runs");
    if (run.shards.empty() || run.intervals)
        wholeExtent = true;
    for (const std::string& shard : run.shards) {
        // parseIntervalString takes a plain char pointer, so the const shard text is copied into a
        // writable buffer with its own terminating null.
        std::vector<char> text(shard.begin(), shard.end());
        text.push_back('\0');
        RegionMap regions;
        // A shard text that cannot be read leaves the extent unknown, which silences the gap
        // report rather than naming regions that may be covered.
        if (!parseIntervalString(text.data(), regions))
            wholeExtent = true;
        for (const auto& r : regions)
            for (const Interval& iv : r.second)
                addRegion(covered, r.first.c_str(), iv.start, iv.end);
    }
    // The first part has nothing to be compared with and becomes the measure for the later ones.
    if (!any) {
        any = true;
        first = run;
        firstPath = path;
        return;
    }
    // Only file names count: /a/ref.fa and /b/ref.fa are the same reference.
    if (runFileName(run.reference) != runFileName(first.reference))
        refuse(path, "was made against " + run.reference + " (" + first.reference + ")", "against the same reference");
    // Vectors are compared, so the order and the number of the inputs must agree as well as their
    // names.
    if (inputsByName && run.inputs != first.inputs)
        refuse(path, "was made from the inputs " + joinedNames(run.inputs) + " (" + joinedNames(first.inputs) + ")",
               "over the same inputs");
    if (run.emitMode != first.emitMode)
        refuse(path,
               "was made with --emit_mode " + (run.emitMode.empty() ? "variant" : run.emitMode) + " (" +
                   (first.emitMode.empty() ? "variant" : first.emitMode) + ")",
               "with the same emit mode");
}

std::vector<std::string> PartialRunSet::gaps(const std::vector<std::pair<std::string, long>>& contigs) const
{
    std::vector<std::string> out;
    if (wholeExtent || !any)
        return out;
    // Works on a copy, as the method is const and `covered` keeps the regions as added.
    RegionMap merged = covered;
    mergeRegionMap(merged);
    for (const auto& c : contigs) {
        Locus length = static_cast<Locus>(c.second);
        // `at` is where coverage ends so far, 0-based. With length 10000 and one interval from
        // 2000 to 4000, the texts are "chr1:1-2000" and then "chr1:4001-10000": adding 1 to the
        // start makes the range 1-based and inclusive.
        Locus at = 0;
        auto it = merged.find(c.first);
        if (it != merged.end())
            for (const Interval& iv : it->second) {
                // The gap is cut at the contig's length when an interval starts beyond it.
                if (iv.start > at)
                    out.push_back(c.first + ":" + std::to_string(at + 1) + "-" +
                                  std::to_string(std::min(iv.start, length)));
                at = std::max(at, iv.end);
                if (at >= length)
                    break;
            }
        // With nothing covered, the contig is given by its bare name, without a range.
        if (at < length)
            out.push_back(at == 0 ? c.first : c.first + ":" + std::to_string(at + 1) + "-" + std::to_string(length));
    }
    return out;
}

void PartialRunSet::warnGaps(const std::vector<std::pair<std::string, long>>& contigs) const
{
    std::vector<std::string> g = gaps(contigs);
    if (g.empty())
        return;
    std::string list;
    // Seven gaps print as five names and "and 2 more".
    for (size_t k = 0; k < g.size() && k < 5; ++k)
        list += (k ? ", " : "") + g[k];
    if (g.size() > 5)
        list += " and " + std::to_string(g.size() - 5) + " more";
    fprintf(stderr, "Warning: %s: no partial file covers %s: a partial file may be missing\n", caller.c_str(),
            list.c_str());
}
