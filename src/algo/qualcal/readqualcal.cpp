#include "algo/qualcal/readqualcal.h"

#include <stdexcept>

ReadQualCal::ReadQualCal(const std::string& path, bool plotOnly)
    : path_(path), plotOnly_(plotOnly), pending_(false), pool_(nullptr)
{
}

ReadQualCal::~ReadQualCal() {}

void ReadQualCal::init(bool pending)
{
    pending_ = pending;
    // No table reader in this build: refuse every table rather than run
    // with qualities left unrecalibrated.
    throw std::invalid_argument("Error: QualCal failed to load table file " + path_);
}

void ReadQualCal::delayed_init(thread_coop* pool)
{
    pool_ = pool;
    pending_ = false;
}

void ReadQualCal::setStaticQuantization(const std::vector<int32_t>& levels)
{
    quantization_ = levels;
}

int ReadQualCal::getReadGroupIndex(const char* readGroupId, const char* platform) const
{
    (void)readGroupId;
    (void)platform;
    return -1;
}

int ReadQualCal::recalibrateRead(const Read& read, uint8_t* quals, uint8_t* bi, uint8_t* bd,
                                 const QualTransformEntry& entry) const
{
    // No table can be loaded yet, so no read group has lookup tables.
    (void)read;
    (void)quals;
    (void)bi;
    (void)bd;
    (void)entry;
    return 0;
}
