#include "algo/metrics/refseqgenelist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "algo/metrics/metricsetup.h"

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

bool RefSeqGeneList::load(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "r");
    if (!f) {
        fprintf(stderr, "Failed to open RefSeq file %s, %s\n", path.c_str(), strerror(errno));
        return false;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t got;
    bool ok = true;
    std::vector<char*> columns;
    while (ok && (got = getline(&buffer, &capacity, f)) >= 0) {
        if (buffer[0] == '#')
            continue;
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
        std::unique_ptr<RefSeqTranscript> t(new RefSeqTranscript);
        t->name = columns[1];
        t->contig = columns[2];
        t->txStart = static_cast<int32>(metricDecimal(columns[4]));
        t->txEnd = static_cast<int32>(metricDecimal(columns[5]));
        t->cdsStart = static_cast<int32>(metricDecimal(columns[6]));
        t->cdsEnd = static_cast<int32>(metricDecimal(columns[7]));
        t->exonCount = static_cast<int32>(metricDecimal(columns[8]));
        size_t keep = t->exonCount > 0 ? static_cast<size_t>(t->exonCount) : 0;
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
