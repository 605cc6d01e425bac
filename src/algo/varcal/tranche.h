#ifndef ALGO_VARCAL_TRANCHE_H
#define ALGO_VARCAL_TRANCHE_H

// Tranches: for each target truth sensitivity, the least VQSLOD a site
// needs to be kept and what the kept sites are. VarCal selects them from
// its scored sites and writes the tranches file; ApplyVarCal reads it back
// and filters by each tranche's threshold and name. Lists of tranches are
// vectors of owned pointers, deleted by whoever holds the list.

#include <cstdint>
#include <string>
#include <vector>

class VariantDatum;

// Variant types of the recalibration; SNP, INDEL and BOTH act as a bit mask.
enum VarType {
    kVarTypeNonVariant = 0,
    kVarTypeSnp = 1,
    kVarTypeIndel = 2,
    kVarTypeBoth = 3,
    kVarTypeMnp = 4
};

// "NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"; "" for other codes.
const char* varTypeName(int code);

class Tranche {
public:
    // Throws std::invalid_argument for a target outside [0, 100].
    Tranche(const std::string& filterName, double targetTruthSensitivity, double minVQSLod, double knownTiTv,
            double novelTiTv, int32_t numKnown, int32_t numNovel, int32_t model, int32_t accessibleTruthSites,
            int32_t callsAtTruthSites);

    std::string filterName;
    double targetTruthSensitivity;
    double minVQSLod;
    double knownTiTv;
    double novelTiTv;
    int32_t numKnown;
    int32_t numNovel;
    int32_t model;
    int32_t accessibleTruthSites;
    int32_t callsAtTruthSites;
};

// How a target becomes a cut over data sorted by ascending lod.
class SelectionMetric {
public:
    SelectionMetric(const std::string& name, const std::vector<const VariantDatum*>& data, int32_t truthCount)
        : name(name), data(data), truthCount(truthCount)
    {}
    virtual ~SelectionMetric() {}
    virtual double thresholdOf(double target) const = 0;
    virtual void computeRunningValues() = 0;
    virtual double runningValueAt(size_t index) const { return running[index]; }

    std::string name;
    std::vector<double> running;
    const std::vector<const VariantDatum*>& data;
    int32_t truthCount;
};

// 1 - the truth sensitivity kept when datum i's lod is the cut.
class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<const VariantDatum*>& data, int32_t truthCount)
        : SelectionMetric("TruthSensitivity", data, truthCount)
    {}
    double thresholdOf(double target) const override { return 1 - target / 100; }
    void computeRunningValues() override;
};

// One tranche per reachable target, in ascending target order.
std::vector<Tranche*> selectTranches(const std::vector<VariantDatum*>& data, const std::vector<double>& targets,
                                     int varType);
// The tranche of one target over the sorted data, or null when the target
// cannot be reached.
Tranche* trancheForTarget(const std::vector<const VariantDatum*>& sorted, const SelectionMetric& metric, double target,
                          int varType);
// The comment line of a tranches file that names the VarCal run that wrote
// it: "# " and the run's command-line item as the recalibration VCF's
// header holds it (without its "##"), so ApplyVarCal can tell a pair of
// files from two runs apart.
constexpr char kTranchesRunPrefix[] = "# TarvesimCommandLine.";
// The comment line with the run's identity: the digest VarCal writes into
// both of its files (the recalibration VCF's "##VarCalRunId=" line), which
// differs between two runs even of one command line in one second.
constexpr char kTranchesRunIdPrefix[] = "# VarCalRunId=";

// The tranches file, rows in ascending target order, with `runLine` (the
// command-line item of the run, without "##"; none when empty) and the
// run identity `runId` (none when empty) after the two opening comment
// lines. Throws on failure.
void writeTranches(const std::vector<Tranche*>& tranches, const std::string& path, const std::string& runLine = "",
                   const std::string& runId = "");
// The same rows as text (no run line).
std::string tranchesText(const std::vector<Tranche*>& tranches);
// The tranches of a file, in descending target order, and in `runLine`
// and `runId` (when given) the file's run line without its "# " and its run
// identity, each left alone when the file has none. Every column is read
// whole: a row whose numbers are not finite, whose counts are not whole
// numbers or whose filterName is empty or holds a blank, tab, ';' or
// control byte throws std::invalid_argument naming the file and line, as
// do an empty file, one of comment lines alone, and rows that do not go
// together: a filterName "PASS" or ".", one name on two rows, a higher
// target with a higher minVQSLod than a lower one.
std::vector<Tranche*> readTranches(const std::string& path, std::string* runLine = nullptr,
                                   std::string* runId = nullptr);

#endif
