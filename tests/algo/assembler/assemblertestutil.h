#ifndef TESTS_ALGO_ASSEMBLER_ASSEMBLERTESTUTIL_H
#define TESTS_ALGO_ASSEMBLER_ASSEMBLERTESTUTIL_H

// Helpers of the local-assembly tests: random sequences, and the Python
// checkers of tests/algo/assembler run over text the tests write.

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "readdata/scratchfiles.h"

inline std::string assemblerScript(const std::string& name)
{
    return std::string("/usr/bin/python3 ") + TV_SOURCE_DIR + "/tests/algo/assembler/" + name;
}

inline std::string randomBases(std::mt19937& rng, size_t n, const char* alphabet = "ACGT")
{
    const size_t k = std::char_traits<char>::length(alphabet);
    std::string s(n, 'A');
    for (char& c : s)
        c = alphabet[rng() % k];
    return s;
}

// `s` with up to `events` random events at positions `margin` bases or more
// from either end: a substitution by another base, or an insertion or a
// deletion of 1 to maxIndel bases. Stops while s is no longer than 2 margins.
inline std::string withRandomEvents(std::mt19937& rng, std::string s, int events, size_t margin, int maxIndel)
{
    for (int k = 0; k < events && s.size() > 2 * margin; ++k) {
        const size_t pos = margin + rng() % (s.size() - 2 * margin);
        switch (rng() % 3) {
        case 0:
            s[pos] = "ACGT"[(std::string("ACGT").find(s[pos]) + 1 + rng() % 3) % 4];
            break;
        case 1:
            s.insert(pos, randomBases(rng, 1 + rng() % maxIndel));
            break;
        default:
            s.erase(pos, 1 + rng() % maxIndel);
        }
    }
    return s;
}

// One line of the CIGAR checker: the CIGAR at `offset` in `window` aligns
// `seq` and spans `span` reference bases, with at most `allowed` differing
// bases.
inline std::string cigarCheckLine(const std::string& window, long offset, const std::string& cigar,
                                  const std::string& seq, long span, int allowed = 0)
{
    return window + "\t" + std::to_string(offset) + "\t" + cigar + "\t" + seq + "\t" + std::to_string(span) + "\t" +
           std::to_string(allowed) + "\n";
}

// Runs a script of tests/algo/assembler (with its arguments) over `input`
// on standard input; returns its output and its exit status in *status.
inline std::string runAssemblerScript(const std::string& scriptAndArgs, const std::string& input, int* status)
{
    ScratchDir dir;
    writeWhole(dir.path("script.in"), input);
    return runCommand(assemblerScript(scriptAndArgs) + " < " + dir.path("script.in"), status);
}

// A command of the graph models: "ops", "kmerids" or "seqgraph".
inline std::string runGraphModel(const std::string& command, const std::string& input, int* status)
{
    return runAssemblerScript("graph_model.py " + command, input, status);
}

// Runs the CIGAR checker over the lines; returns its verdicts, one a line,
// and its exit status in *status.
inline std::vector<std::string> runCigarChecker(const std::string& lines, int* status)
{
    std::istringstream out(runAssemblerScript("cigar_check.py", lines, status));
    std::vector<std::string> verdicts;
    for (std::string line; std::getline(out, line);)
        verdicts.push_back(line);
    return verdicts;
}

#endif
