#ifndef READDATA_QUALTRANSFORM_H
#define READDATA_QUALTRANSFORM_H

// The read window's first filter: rewrites base qualities (and BI/BD) of
// each read with the recalibration table bound to its read group. Without
// bound tables every read passes unchanged. "QualCalFilter" is the
// user-facing form that names one table; the driver replaces each one by a
// QualTransform over that table before the traversal starts.

#include <map>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/filters/qualtable.h"
#include "readdata/filters/readfilter.h"

class InputSet;

class QualTransform : public ReadFilter {
public:
    explicit QualTransform(InputSet* inputSet);

    // Binds tables to read groups; throws std::invalid_argument when a read
    // group is in more than one table or a table serves none. Warns of the
    // read groups no table serves (no PL, or no rows in any table), whose
    // reads keep their qualities. Option bit 0: no BI/BD recalibration.
    void setTables(const std::vector<QualTable*>& tables, const std::vector<int>& options);
    // Always the same read, its qualities rewritten in place when bound.
    Read* apply(Read* read) override;
    bool needsIndelQuals(const InputReadGroup* readGroup) override;

    typedef QualTransformEntry Binding;

    std::vector<QualTable*> tables;  // not owned
    std::vector<int32> tableOptions;
    std::vector<Binding> readGroupTables;  // by InputReadGroup::index
    InputSet* inputSet;

private:
    const Binding* bindingOf(const InputReadGroup* readGroup) const;
    // The input's read groups (the first few, with their platforms) for a
    // message.
    std::string readGroupList() const;
    // "the QualCal table NAME has" or "the QualCal tables A, B have", for
    // a warning.
    std::string tableNames() const;
    // The first few of `ids`, joined for a message.
    static std::string joinedIds(const std::vector<std::string>& ids);
};

// Names one recalibration table and the options to load it with; never
// filters reads itself.
class QualCalFilter : public ReadFilter {
public:
    explicit QualCalFilter(const std::string& name) : ReadFilter(name) {}

    bool parse(const char* params) override;
    Read* apply(Read* read) override { return read; }
    void printUsage() override;
    // Hands the given options to `table`; call before loading it.
    void applyOptions(QualTable* table) const;

    std::string table;
    double prior = 0;
    int32 min_qual = 0;
    std::vector<int32> levels;
    bool indel = true;
    bool rounding_down = true;
    // The parsed parameters other than table: which options were given.
    std::map<std::string, std::string> params;
};

#endif
