#ifndef ALGO_QUALCAL_READQUALCAL_H
#define ALGO_QUALCAL_READQUALCAL_H

// A base-quality recalibration table applied to the reads of a run (-q, and
// the "QualCalFilter" read filter), and the reader of the table file that
// leaves its parsed rows here. Once loaded, each read group's rows become
// three lookup tables (mismatch, insertion, deletion) indexed by reported
// quality, context and cycle; the table is then read-only and shared by
// every worker.

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "algo/qualcal/recalrecords.h"
#include "readdata/filters/qualtable.h"

class IOHandle;
class thread_coop;

class ReadQualCal : public QualTable {
public:
    ReadQualCal(const std::string& path, bool plotOnly);
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;
    // The read filters reach the table through QualTable and never link
    // against this library.
    ~ReadQualCal() override;

    // Loads the table file; throws std::invalid_argument "Error: QualCal
    // failed to load table file PATH" when it cannot. With pending true the
    // per-read-group lookup tables are left for delayed_init.
    void init(bool pending);
    // Builds the pending lookup tables once (on the pool when given); an
    // exception of a build task is rethrown here.
    void delayed_init(thread_coop* pool);

    void setStaticQuantization(const std::vector<int32_t>& levels) override;
    // -1 also for a platform the table does not support.
    int getReadGroupIndex(const char* readGroupId, const char* platform) const override;
    // 0, changing nothing, for a read without read group, an entry without
    // a table read group, or while no table is loaded.
    int recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                        const QualTransformEntry& entry) const override;
    // The rewrite of one read of table read group `index`: 0 for a negative
    // platform, else 1. Throws std::invalid_argument for a read longer than
    // the maximum cycle (platforms with discrete cycles) or a platform
    // without cycles.
    int recalibrate(int index, int length, const char* bases, int platform, bool reverse, bool paired, bool second,
                    uint8_t* quals, uint8_t* bi, uint8_t* bd) const;

    const std::string& path() const { return path_; }
    std::string displayName() const override;
    bool pending() const { return pending_; }

    // Reads the text table into the parsed rows below; prints what is wrong
    // and returns false on any fault. `separator` splits the header lines.
    // Throws std::runtime_error on a line longer than the reader takes.
    bool loadTextTable(const std::string& path, const std::string& separator, bool plotOnly);

    // The plot report's rows of this table (loaded plot-only): one per read
    // group, covariate kind and value, and event, each ending with `label`.
    void writePlotRows(std::ostream& out, const std::string& label) const;

    // The smallest and largest quality key of one event's rows.
    struct DimensionIndex {
        uint8_t min = 255;
        uint8_t max = 0;
    };
    typedef std::map<std::string, QCalDataUnit, std::less<>> CovariateUnits;  // by covariate value text
    struct ReadGroupUnits {
        QCalDataUnit unit[kRecalEvents];
        bool hasUnit[kRecalEvents] = {false, false, false};
        std::map<uint8_t, QCalDataUnit> quality[kRecalEvents];
        std::map<uint8_t, CovariateUnits> context[kRecalEvents];
        std::map<uint8_t, CovariateUnits> cycle[kRecalEvents];
        DimensionIndex range[kRecalEvents];
    };

    bool parseRecalTable0Row(std::string_view row);
    bool parseRecalTable1Row(std::string_view row);
    bool parseRecalTable2Row(std::string_view row);

    QualCalArgs args;
    QuantizationMap quantization;
    std::map<std::string, ReadGroupUnits, std::less<>> units;  // by read-group name
    int32_t cycleMin = 2147483647;
    int32_t cycleMax = -2147483647;
    std::map<std::string, int> readGroupIndex;

    // The lookup tables of read group i are 3i (M), 3i + 1 (I), 3i + 2 (D);
    // empty for an event the table has no rows of.
    const std::vector<uint8_t>& lookupTable(size_t i) const { return lookup_[i]; }
    const DimensionIndex& lookupRange(size_t i) const { return ranges_[i]; }
    int cycleSlots() const { return cycleSlots_; }

private:
    void buildLookupTables(thread_coop* pool);
    void buildReadGroup(const ReadGroupUnits& u, size_t index);
    int cycleSlot(int cycle) const;

    // One line into buf without its line feed; null at the end of input.
    const char* readTableLine(IOHandle* in, std::string& buf);
    // The read group's units for a row of the count tables; null (with the
    // message) when RecalTable0 did not list it.
    ReadGroupUnits* unitsOf(std::string_view name, std::string_view row);
    // The quality key of a row's QualityScore field for `event`; -1 skips
    // the row (after the warning), -2 fails it.
    int qualityKey(std::string_view field, int event, std::string_view row);

    int parseCountRow(std::string_view row, size_t fields, size_t eventField, size_t countField, ReadGroupUnits*& rg,
                      int& event, int& key, QCalDataUnit& unit);
    // Observations and errors that counting can give: neither negative, the
    // errors no more than the observations. False after the message.
    bool soundCounts(std::string_view observations, std::string_view errors, std::string_view row);
    // "Error: WHAT at line N of table file PATH: ROW".
    void refuseRow(const char* what, std::string_view row) const;

    std::vector<std::string_view> fields_;
    std::string path_;
    // Where the load is, for the messages of the checks of its own.
    std::string shownPath_;
    long lineNumber_ = 0;
    bool plotOnly_;
    bool pending_;
    thread_coop* pool_;
    std::vector<int32_t> staticLevels_;
    bool staticQuantization_ = false;
    std::vector<std::vector<uint8_t>> lookup_;
    std::vector<DimensionIndex> ranges_;
    int cycleSlots_ = 1;
    // The platform of each table read group, recorded while read groups are bound.
    mutable std::vector<int> platforms_;
};

// Remaps quality values to the nearest of the static levels (the lower one
// when rounding down); values up to 5 stay.
void applyStaticLevels(std::vector<uint8_t>& map, std::vector<int32_t> levels, bool roundingDown);

#endif
