#include "algo/metrics/refseqgenelist.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <set>

#include "algo/metrics/metricsetup.h"
#include "base/hintfile.h"
#include "base/parsers.h"
#include "base/redact.h"

namespace {

int statusCode(const char* word)
{
    static const char* const words[] = {"none", "unk", "incmpl", "cmpl"};
    for (int k = 0; k < 4; ++k) {
        if (!strcmp(word, words[k]))
            return k;
    }
    return -1;
}

// A number column: a whole decimal number and nothing else. Read as far as
// its digits went, "12x" or "1e5" gave coordinates nobody wrote.
bool wholeNumber(const char* text)
{
    long v = 0;
    return parseWholeNumber(text, INT32_MIN, INT32_MAX, v) == 0;
}

// A comma list of whole numbers; the piece after a last comma may be empty
// (refGene lists end in one).
bool wholeNumberList(const char* text)
{
    std::vector<std::string> pieces;
    splitString(text, ",", pieces);
    for (const std::string& p : pieces)
        if (!wholeNumber(p.c_str()))
            return false;
    return true;
}

// What makes a transcript line's numbers or contig unusable; empty when
// nothing does.
std::string columnProblem(const std::vector<char*>& columns, const std::map<std::string, uint32>* contigs)
{
    static const char* const numberNames[] = {"txStart", "txEnd", "cdsStart", "cdsEnd", "exonCount"};
    for (size_t c = 4; c <= 8; ++c)
        if (!wholeNumber(columns[c]))
            return std::string("Invalid ") + numberNames[c - 4] + " \"" + columns[c] + "\"";
    static const char* const listNames[] = {"exonStarts", "exonEnds", "exonFrames"};
    const size_t listColumns[] = {9, 10, 15};
    for (size_t k = 0; k < 3; ++k)
        if (!wholeNumberList(columns[listColumns[k]]))
            return std::string("Invalid ") + listNames[k] + " \"" + columns[listColumns[k]] + "\"";
    // Its exons would never meet a read: the coverage of its genes would
    // go to "UNKNOWN" without a word.
    if (contigs && !contigs->count(columns[2]))
        return std::string("Contig ") + columns[2] + " is not in the reference";
    const long txStart = strtol(columns[4], nullptr, 10), txEnd = strtol(columns[5], nullptr, 10);
    const long cdsStart = strtol(columns[6], nullptr, 10), cdsEnd = strtol(columns[7], nullptr, 10);
    if (txStart < 0 || cdsStart < 0)
        return "Negative start";
    if (txStart > txEnd)
        return "txStart above txEnd";
    if (cdsStart > cdsEnd)
        return "cdsStart above cdsEnd";
    // A transcript past its contig's end is of another reference build: its
    // exons would be placed where the reads say nothing of them.
    const long length = contigs ? static_cast<long>(contigs->at(columns[2])) : LONG_MAX;
    if (txEnd > length)
        return "txEnd " + std::to_string(txEnd) + " lies past the end of " + columns[2] + " (" +
               std::to_string(length) + " bases)";
    std::vector<std::string> starts, ends;
    splitString(columns[9], ",", starts);
    splitString(columns[10], ",", ends);
    const long exonCount = strtol(columns[8], nullptr, 10);
    for (size_t i = 0; i < starts.size() && i < ends.size() && long(i) < exonCount; ++i) {
        const long start = strtol(starts[i].c_str(), nullptr, 10), end = strtol(ends[i].c_str(), nullptr, 10);
        if (start < 0)
            return "Negative exon start";
        if (start > end)
            return "Exon start above its end";
        if (end > length)
            return "Exon end " + std::to_string(end) + " lies past the end of " + columns[2] + " (" +
                   std::to_string(length) + " bases)";
        // Queries find a transcript by its span first: an exon outside it
        // would never be counted.
        if (start < txStart || end > txEnd)
            return "Exon " + std::to_string(i + 1) + " (" + std::to_string(start) + "-" + std::to_string(end) +
                   ") lies outside its transcript (" + std::to_string(txStart) + "-" + std::to_string(txEnd) + ")";
    }
    return std::string();
}

}  // namespace

int parseIntList(char* text, std::vector<int32>& out)
{
    out.clear();
    for (char* p = text;;) {
        char* comma = strchr(p, ',');
        if (comma)
            *comma = '\0';
        out.push_back(static_cast<int32>(metricDecimal(p)));
        if (!comma)
            break;
        p = comma + 1;
    }
    return static_cast<int>(out.size());
}

namespace {

// A list holding more values than exonCount, past the one empty piece a
// trailing comma leaves: it is cut to exonCount, and the exons (or frames)
// the count leaves out lose their coverage, which the load says.
bool longerThanCount(const char* list, size_t keep)
{
    const size_t length = strlen(list);
    if (length == 0)
        return false;
    size_t values = 1;
    for (size_t i = 0; i < length; ++i)
        values += list[i] == ',';
    const size_t trailing = length > 0 && list[length - 1] == ',' ? 1 : 0;
    return values > keep + trailing;
}

}  // namespace

bool RefSeqGeneList::load(const std::string& path, const std::map<std::string, uint32>* contigs)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // The table is read as text: a compressed one would fail its first line
    // as one of too few columns.
    const int first = fgetc(f), second = fgetc(f);
    if (first == 0x1f && second == 0x8b) {
        // The text goes beside it under a name no file has (gunzip -k
        // would ask to write over one, and refuses a name without .gz).
        const std::string text = freeNameBeside(path, {".txt.gz", ".gz"}, "", ".txt");
        const std::string command = text.empty() ? noFreeNameText(path)
                                                 : "gunzip -c " + shownShellWord(path) + " > " + shownShellWord(text) +
                                                       ", then give " + shownShellWord(text);
        fprintf(stderr, "RefSeq file %s is gzip-compressed: give the table as text (%s)\n", shownPath(path).c_str(),
                command.c_str());
        fclose(f);
        return false;
    }
    rewind(f);
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t got;
    bool ok = true;
    std::vector<char*> columns;
    long lineNumber = 0;
    // "at line N ("TEXT") in RefSeq file PATH": the line's number and text.
    auto refuse = [&](const std::string& what, const std::string& line) {
        fprintf(stderr, "%s at line %ld (\"%s\") in RefSeq file %s\n", what.c_str(), lineNumber, line.c_str(),
                path.c_str());
        ok = false;
    };
    // Blank lines at the end are no transcripts; one between them is
    // refused, as it always was.
    BlankLineHold blanks;
    // Lines whose lists were cut past a trailing comma's empty piece.
    long cutLines = 0, firstCut = 0;
    while (ok && (got = getline(&buffer, &capacity, f)) >= 0) {
        ++lineNumber;
        if (buffer[0] == '#' || blanks.hold(std::string_view(buffer, static_cast<size_t>(got)), lineNumber))
            continue;
        if (blanks.release()) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            ok = false;
            break;
        }
        std::string line(buffer, static_cast<size_t>(got));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        columns.clear();
        for (char* p = buffer;;) {
            columns.push_back(p);
            char* tab = strchr(p, '\t');
            if (!tab)
                break;
            *tab = '\0';
            p = tab + 1;
        }
        if (columns.size() < 16) {
            fprintf(stderr, "Failed to parse transcripts in RefSeq file %s, expecting at least 16 columns\n",
                    path.c_str());
            ok = false;
            break;
        }
        // The last column may still end in the line's newline.
        for (size_t c = 13; c < 16 && c < columns.size(); ++c)
            columns[c][strcspn(columns[c], "\r\n")] = '\0';
        const std::string problem = columnProblem(columns, contigs);
        if (!problem.empty()) {
            refuse(problem, line);
            break;
        }
        std::unique_ptr<RefSeqTranscript> t(new RefSeqTranscript);
        t->name = columns[1];
        t->contig = columns[2];
        t->txStart = static_cast<int32>(metricDecimal(columns[4]));
        t->txEnd = static_cast<int32>(metricDecimal(columns[5]));
        t->cdsStart = static_cast<int32>(metricDecimal(columns[6]));
        t->cdsEnd = static_cast<int32>(metricDecimal(columns[7]));
        t->exonCount = static_cast<int32>(metricDecimal(columns[8]));
        size_t keep = t->exonCount > 0 ? static_cast<size_t>(t->exonCount) : 0;
        // Read before parseIntList cuts the lists at their commas.
        if (longerThanCount(columns[9], keep) || longerThanCount(columns[10], keep) ||
            longerThanCount(columns[15], keep))
            firstCut = cutLines++ == 0 ? lineNumber : firstCut;
        parseIntList(columns[9], t->exonStarts);
        parseIntList(columns[10], t->exonEnds);
        if (t->exonStarts.size() > keep)
            t->exonStarts.resize(keep);
        if (t->exonEnds.size() > keep)
            t->exonEnds.resize(keep);
        t->cdsStartStat = statusCode(columns[13]);
        t->cdsEndStat = statusCode(columns[14]);
        if (t->cdsStartStat < 0 || t->cdsEndStat < 0) {
            fprintf(stderr, "Unknown cds stat descr at line \"%s\" in RefSeq file %s\n", line.c_str(), path.c_str());
            ok = false;
            break;
        }
        parseIntList(columns[15], t->exonFrames);
        if (t->exonFrames.size() > keep)
            t->exonFrames.resize(keep);
        // A negative count can never match its lists: the line is refused.
        if (t->exonCount < 0 || t->exonStarts.size() != keep || t->exonEnds.size() != keep ||
            t->exonFrames.size() != keep) {
            fprintf(stderr,
                    "Exon starts or ends or frames count does not match exonCount at line \"%s\" in RefSeq file %s\n",
                    line.c_str(), path.c_str());
            ok = false;
            break;
        }
        if (t->cdsStartStat < 2 || t->cdsEndStat < 2 || t->cdsStart == t->cdsEnd)
            continue;
        std::unique_ptr<RefSeqGene>& g = genes[columns[12]];
        if (!g)
            g.reset(new RefSeqGene);
        g->name = columns[12];
        if (g->index < 0)
            g->index = static_cast<int32>(geneTable.size());
        if (static_cast<size_t>(g->index) == geneTable.size())
            geneTable.push_back(g.get());
        g->transcripts.push_back(t.get());
        t->gene = g.get();
        byContig[t->contig].push_back(std::move(t));
    }
    free(buffer);
    fclose(f);
    if (ok && cutLines > 0)
        fprintf(stderr,
                "Warning: RefSeq file %s: %ld line%s (the first at line %ld) list more exonStarts, exonEnds or "
                "exonFrames values than their exonCount; the values past exonCount are left out\n",
                path.c_str(), cutLines, cutLines == 1 ? "" : "s", firstCut);
    return ok;
}

bool RefSeqGeneList::findTranscripts(const std::string& contig, int64 start, int64 end,
                                     std::vector<const RefSeqTranscript*>& out) const
{
    out.clear();
    auto it = byContig.find(contig);
    if (it == byContig.end())
        return false;
    for (const std::unique_ptr<RefSeqTranscript>& t : it->second) {
        if (!(start < t->txEnd && t->txStart < end && t->exonCount > 0))
            continue;
        for (int32 i = 0; i < t->exonCount; ++i) {
            if (t->exonStarts[static_cast<size_t>(i)] < end && start < t->exonEnds[static_cast<size_t>(i)]) {
                out.push_back(t.get());
                break;
            }
        }
    }
    return !out.empty();
}

bool RefSeqGeneList::geneIntervals(const std::string& contig, int64 start, int64 end,
                                   std::vector<const RefSeqGene*>& out, bool countMultiple) const
{
    out.clear();
    std::vector<const RefSeqTranscript*> found;
    if (!findTranscripts(contig, start, end, found))
        return false;
    std::set<const RefSeqGene*> met;
    for (const RefSeqTranscript* t : found) {
        if (met.insert(t->gene).second || countMultiple)
            out.push_back(t->gene);
    }
    return !out.empty();
}
