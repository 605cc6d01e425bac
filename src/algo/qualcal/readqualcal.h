#ifndef ALGO_QUALCAL_READQUALCAL_H
#define ALGO_QUALCAL_READQUALCAL_H

// A base-quality recalibration table applied to the reads of a run (-q, and
// the "QualCalFilter" read filter). This build cannot read table files yet:
// loading fails with the table's own message.

#include <cstdint>
#include <string>
#include <vector>

class thread_coop;
class Read;
struct QualTransformEntry;

class ReadQualCal {
public:
    ReadQualCal(const std::string& path, bool plotOnly);
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;
    // The operations the read filters call are virtual: the filters live in
    // the read-data library, which this one builds on, so they reach the
    // table through its virtual table and never link against this library.
    virtual ~ReadQualCal();

    // Loads the table file; throws std::invalid_argument "Error: QualCal
    // failed to load table file PATH" when it cannot. With pending true the
    // per-read-group lookup tables are left for delayed_init.
    void init(bool pending);
    // Builds the pending lookup tables once (on the pool when given).
    void delayed_init(thread_coop* pool);

    virtual void setStaticQuantization(const std::vector<int32_t>& levels);
    // The read group's index in the table, -1 when absent (or, with a
    // platform, when that platform is not supported).
    virtual int getReadGroupIndex(const char* readGroupId, const char* platform) const;
    // Rewrites the read's base qualities in `quals` and, when given, its
    // BI/BD characters in `bi`/`bd`, in place. 1 when the read was
    // processed; 0, changing nothing, for a read without read group, an
    // entry without a table read group, or while no table is loaded. Only
    // reads the table: every worker thread calls it at once.
    virtual int recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                const QualTransformEntry& entry) const;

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
