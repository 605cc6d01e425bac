#ifndef ALGO_QUALCAL_READQUALCAL_H
#define ALGO_QUALCAL_READQUALCAL_H

// A base-quality recalibration table applied to the reads of a run (-q, and
// the "QualCalFilter" read filter). This build cannot read table files yet:
// loading fails with the table's own message.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/filters/qualtable.h"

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

private:
    std::string path_;
    bool plotOnly_;
    bool pending_;
    thread_coop* pool_;
    std::vector<int32_t> quantization_;
};

#endif
