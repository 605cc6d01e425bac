#ifndef READDATA_QUALTABLE_H
#define READDATA_QUALTABLE_H

// What the quality transform needs of a base-quality recalibration table:
// the read-group lookup and the per-read rewrite. The recalibration
// library implements it (ReadQualCal), so the read filters reach the table
// through this interface without building on that library.

#include <cstdint>
#include <string>
#include <vector>

class Read;

// The table bound to one merged read group and the read group's index in
// that table; both -1 when unbound.
struct QualTransformEntry {
    int32_t table;
    int32_t tableReadGroup;
};

class QualTable {
public:
    virtual ~QualTable() {}

    virtual void setStaticQuantization(const std::vector<int32_t>& levels) = 0;
    // What messages call the table (its file); empty when it has no name.
    virtual std::string displayName() const { return std::string(); }
    // The read group's index in the table, -1 when absent (or, with a
    // platform, when that platform is not supported).
    virtual int getReadGroupIndex(const char* readGroupId, const char* platform) const = 0;
    // Rewrites the read's base qualities in `quals` and, when given, its
    // BI/BD characters in `bi`/`bd`, in place. 1 when the read was
    // processed; 0, changing nothing, when the table does not apply. Only
    // reads the table: every worker thread calls it at once.
    virtual int recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                const QualTransformEntry& entry) const = 0;

    // Settings applied by the read filter before loading.
    bool roundDown = false;
    double prior = -1;
    int32_t minQual = -1;
};

#endif
