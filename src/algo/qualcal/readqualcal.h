#ifndef ALGO_QUALCAL_READQUALCAL_H
#define ALGO_QUALCAL_READQUALCAL_H

// A base-quality recalibration table applied to the reads of a run (-q, and
// the "QualCalFilter" read filter), and the reader of the table file that
// leaves its parsed rows here. Applying a table is not built yet: init
// refuses every table rather than run with qualities left unrecalibrated.

#include <cstdint>
#include <map>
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
    // Builds the pending lookup tables once (on the pool when given).
    void delayed_init(thread_coop* pool);

    void setStaticQuantization(const std::vector<int32_t>& levels) override;
    // -1 also for a platform the table does not support.
    int getReadGroupIndex(const char* readGroupId, const char* platform) const override;
    // 0, changing nothing, for a read without read group, an entry without
    // a table read group, or while no table is loaded.
    int recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                        const QualTransformEntry& entry) const override;

    const std::string& path() const { return path_; }
    bool pending() const { return pending_; }

    // Reads the text table into the parsed rows below; prints what is wrong
    // and returns false on any fault. `separator` splits the header lines.
    // Throws std::runtime_error on a line longer than the reader takes.
    bool loadTextTable(const std::string& path, const std::string& separator, bool plotOnly);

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

private:
    // One line into buf without its line feed; null at the end of input.
    const char* readTableLine(IOHandle* in, char* buf);
    // The read group's units for a row of the count tables; null (with the
    // message) when RecalTable0 did not list it.
    ReadGroupUnits* unitsOf(std::string_view name, std::string_view row);
    // The quality key of a row's QualityScore field for `event`; -1 skips
    // the row (after the warning), -2 fails it.
    int qualityKey(std::string_view field, int event, std::string_view row);

    int parseCountRow(std::string_view row, size_t fields, size_t eventField, size_t countField, ReadGroupUnits*& rg,
                      int& event, int& key, QCalDataUnit& unit);

    std::vector<std::string_view> fields_;
    std::string path_;
    bool plotOnly_;
    bool pending_;
    thread_coop* pool_;
    std::vector<int32_t> quantization_;
};

#endif
