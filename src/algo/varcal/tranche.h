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
// The tranches file, rows in ascending target order. Throws on failure.
void writeTranches(const std::vector<Tranche*>& tranches, const std::string& path);
// The same rows as text.
std::string tranchesText(const std::vector<Tranche*>& tranches);
// The tranches of a file, in descending target order. Throws on failure.
std::vector<Tranche*> readTranches(const std::string& path);

#endif
