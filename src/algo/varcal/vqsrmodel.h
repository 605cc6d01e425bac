#ifndef ALGO_VARCAL_VQSRMODEL_H
#define ALGO_VARCAL_VQSRMODEL_H

// One recalibration model of ApplyVarCal: the variant classes it applies
// to, its recalibration VCF and tranches, and the FILTER value a VQSLOD
// earns under it (a tranche band at a truth sensitivity, or a plain
// cutoff). Also the edited form of an input line that the model annotates
// and filters. The algorithm owns its models; each engine works on its own
// clones, whose recal readers share the algorithm's index.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "algo/varcal/tranche.h"

class IOHandle;
class VCFCache;
struct VCFLine;

// An input data line under edit: its FILTER list and INFO entries, printed
// back with the other columns as read. Everything is a view: of the line's
// own text, of a recal line of the same step (alive until the next fetch)
// or of the filter names added, kept in the line's own buffer; nothing is
// allocated per line once the vectors have grown.
struct EditedLine {
    // One INFO entry; an empty value is a key alone (a flag).
    struct Entry {
        std::string_view key, value;
    };

    const VCFLine* line = nullptr;
    int classBits = 0;
    // Unique keys in byte order; a key given twice keeps its last value.
    std::vector<Entry> info;

    void parse(const VCFLine* l);
    // "." and "PASS" are replaced; other values stay and gain `name` once.
    void addFilter(const std::string& name);
    // The entry of `key`, or null.
    const Entry* find(std::string_view key) const;
    // Adds the entry unless its key is present (the line's own entries win).
    void insertIfAbsent(const Entry& e);
    size_t filterCount() const { return filters.size(); }
    std::string_view filter(size_t k) const;
    // The whole line with its line break; columns after the last non-empty
    // one are left out.
    void print(std::string& out) const;

private:
    // A FILTER value: `length` bytes at `offset` of the line's FILTER column,
    // or of `added` for a name added by a model.
    struct Filter {
        bool added;
        uint32_t offset, length;
    };
    std::vector<Filter> filters;
    std::string added;
};

class VqsrModel {
public:
    VqsrModel();
    ~VqsrModel();
    VqsrModel(const VqsrModel&) = delete;
    VqsrModel& operator=(const VqsrModel&) = delete;

    // Takes the key=value parameters; prints one line per problem and
    // returns false when there was any.
    bool parse(const std::map<std::string, std::string>& params);
    // Reads the tranches and opens the recal file; false (after its line)
    // when both a sensitivity and a cutoff were given, or when a tranche of
    // the file is of another variant type than the model's.
    bool load();
    std::string filterFor(double x) const;
    void close();
    // A copy for one engine: the same settings and tranches, its own recal
    // reader.
    std::unique_ptr<VqsrModel> clone() const;
    // The recal lines of [from, to) on `contig`, indexed by position (after
    // closeSite).
    void fetch(const char* contig, uint32_t from, uint32_t to);
    // Joins the line with its recal record and sets its FILTER; false when
    // no recal record joined. `scored` says VarCal scores the line (its
    // ALT and FILTER), so that VarCal wrote a recal line for it. The recal
    // lines of a site (POS and END) that say different things go to the
    // site's scored records in order, the order of the file VarCal scored;
    // a record VarCal did not score takes none of them. A recal END that is
    // no whole number, a VQSLOD (the recal record's or the line's own) that
    // is no finite number, or a site with more scored records than such
    // lines, throws std::runtime_error naming the file (`input` for the
    // line's own) and line.
    bool apply(EditedLine& line, const VCFCache& input, bool scored);
    // Ends the site of the last line applied: throws when its scored records
    // took some but not all of its lines that say different things (the
    // file is not the one VarCal scored). Run before the next fetch and at
    // the end of a shard.
    void closeSite();

    static bool isSet(double v);
    bool trancheMode() const { return sensitivity >= 0; }

    std::string name = "recal_mode";
    std::map<std::string, std::string> params;
    int varType = kVarTypeSnp;
    std::string varTypeText = "SNP";
    std::string recalPath;
    std::string tranchesPath;
    std::vector<std::unique_ptr<Tranche>> tranches;
    std::unique_ptr<VCFCache> recal;
    double sensitivity;
    double vqslodCutoff;
    // The run line of the tranches file (tranche.h), empty when it has none.
    std::string tranchesRunLine;
    // The run identity of the tranches file, empty when it has none.
    std::string tranchesRunId;
    std::vector<VCFLine*> fetched;
    std::multimap<uint32_t, size_t> byPosition;
    // Lines of the model's class that VarCal scores (their FILTER passes)
    // joined with a recal record, and those that found none (counted by the
    // engines).
    uint64_t joined = 0;
    uint64_t unjoined = 0;

private:
    // Throws the message of a value that is no number.
    [[noreturn]] void refuseValue(const VCFCache& file, const VCFLine& line, const char* key, std::string_view value,
                                  const char* what) const;

    // The recal lines of one END at the site's POS: `lines` of them, their
    // indexes into `fetched` at `offset` of `siteLines`; whether they say
    // different things; how many scored records have taken theirs.
    struct SiteEnd {
        uint32_t end, lines, taken, offset;
        bool differ;
    };
    // The lines of the site's END `end` (found when first asked for).
    SiteEnd& siteFor(uint32_t end);
    // Whether the recal line (a line of the site's POS) holds VQSLOD and an
    // END equal to `end`; END=. is none. An END that is no whole number
    // throws.
    bool endsAt(const VCFLine& recalLine, uint32_t end);
    // Throws for a site whose lines cannot be paired with `records` scored
    // records (`atLeast`: that many and more).
    [[noreturn]] void refuseCounts(const SiteEnd& site, uint32_t records, bool atLeast) const;

    EditedLine candidate;
    // The recal line `candidate` holds (until the next fetch).
    const VCFLine* parsed = nullptr;
    bool siteOpen = false;
    uint32_t sitePos = 0;
    std::vector<SiteEnd> siteEnds;
    std::vector<uint32_t> siteLines;
    const VCFCache* siteInput = nullptr;
};

#endif
