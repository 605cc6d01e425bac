#ifndef ALGO_QUALCAL_READQUALCAL_H
#define ALGO_QUALCAL_READQUALCAL_H

// A base-quality recalibration table applied to the reads of a run (-q, and
// the "QualCalFilter" read filter). This build cannot read table files yet:
// loading fails with the table's own message.

#include <cstdint>
#include <string>
#include <vector>

class thread_coop;

class ReadQualCal {
public:
    ReadQualCal(const std::string& path, bool plotOnly);
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;
    ~ReadQualCal();

    // Loads the table file; throws std::invalid_argument "Error: QualCal
    // failed to load table file PATH" when it cannot. With pending true the
    // per-read-group lookup tables are left for delayed_init.
    void init(bool pending);
    // Builds the pending lookup tables once (on the pool when given).
    void delayed_init(thread_coop* pool);

    void setStaticQuantization(const std::vector<int32_t>& levels);
    // The read group's index in the table, -1 when absent (or, with a
    // platform, when that platform is not supported).
    int getReadGroupIndex(const char* readGroupId, const char* platform) const;

    // Settings applied by the read filter before loading.
    bool roundDown = false;
    double prior = -1;
    int32_t minQual = -1;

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
