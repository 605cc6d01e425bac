#ifndef ALGO_QUALCAL_RECALRECORDS_H
#define ALGO_QUALCAL_RECALRECORDS_H

// The records of base-quality recalibration shared by counting, the table
// file, the applied tables and the plot report: the cell of counts, the
// argument record of a counting run, the empirical-quality estimate and the
// quantization of a quality histogram.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Event types of recalibration counts, in cell-block order.
enum RecalEvent {
    EVENT_MISMATCH = 0,
    EVENT_INSERTION = 1,
    EVENT_DELETION = 2
};
constexpr int kRecalEvents = 3;
extern const char kEventLetters[3];       // 'M', 'I', 'D'
extern const char* const kEventNames[3];  // the plot report's names

// Errors are counted in fixed point: the error weight times 2^24.
constexpr double kErrorScale = 16777216.0;
// Quality keys of insertions and deletions are tag characters (quality + 33).
constexpr int kIndelKeyOffset = 33;
// The quality key of a base without a BI/BD tag ('N', quality 45).
constexpr int kDefaultIndelKey = 78;

// One cell of a table file or partial: 32 bytes on disk.
struct QCalDataUnit {
    double estimatedQReported = 0;
    double empiricalQuality = -1.0;
    int64_t observations = 0;
    int64_t errors = 0;  // fixed point, 24 fraction bits

    // From the text fields of a row; false when a number does not parse.
    bool parse(std::string_view estimated, std::string_view observations, std::string_view errors);
};

// The cell the counting adds to: observations and fixed-point errors.
struct QCalCount {
    int64_t observations;
    int64_t errors;
};

// The arguments of a counting run, in record order.
struct QualCalArgs {
    int32_t maxQuality = 93;
    std::string binary_tag_name;
    std::vector<std::string> covariate;
    std::string default_platform;
    uint8_t deletions_default_quality = 45;
    std::string force_platform;
    int32_t indels_context_size = 3;
    uint8_t insertions_default_quality = 45;
    uint8_t low_quality_tail = 2;
    int32_t maximum_cycle_value = 500;
    int32_t mismatches_context_size = 2;
    uint8_t mismatches_default_quality = 255;
    bool no_standard_covs = false;
    int32_t quantizing_levels = 16;
    double prior = -1.0;
    bool run_without_dbsnp = false;
    int32_t min_qual = 6;
    int32_t useTableQuantization = 0;
    uint8_t tailThreshold = 2;

    // One "Arguments" row (key TAB value); false when it is not two fields
    // or a true/false value is neither.
    bool parseTableRow(std::string_view row);
    // The 17 "Arguments" rows, each ending with a line feed.
    std::string tableRows() const;
    // The record as the partial form holds it (little-endian, strings with
    // an int32 length).
    void writeBinary(std::string& out) const;

    bool operator==(const QualCalArgs& o) const;
};

// The "Quantized" table: per quality its quantized quality and histogram count.
struct QuantizationMap {
    std::vector<uint8_t> quantized;
    std::vector<int64_t> count;

    void resize(size_t n)
    {
        quantized.assign(n, 0);
        count.assign(n, 0);
    }
    // One row (quality, count, quantized); false on a wrong field count. A
    // quality outside the map prints its message and is skipped (true).
    bool parseTableRow(std::string_view row);
};

// The Bayesian estimate of a quality from observations and fractional
// errors around a prior quality, as an integer-valued double.
double estimateEmpiricalQuality(int64_t observations, int maxQuality, double prior, double errors);

// Merges the histogram's qualities into at most `levels` intervals and
// returns the quantized quality of every quality 0..size-1.
std::vector<uint8_t> quantizeHistogram(const std::vector<int64_t>& histogram, int levels, int minUsableQuality);

// Rounds half away from zero, clamps to 1..maxQuality and maps.
uint8_t quantizeQuality(double quality, const QuantizationMap& map, int maxQuality);

// "M" 0, "I" 1, "D" 2; anything else prints its message and gives 3.
int parseEventType(std::string_view text);

// 10^(-q/10) for any quality q (the shared table where it reaches).
double phredErrorProbability(int q);

// The k letters of context index c, the first in the lowest two bits.
std::string contextString(int c, int k);

// Fields of a tab-separated row, empty fields included.
void splitFields(std::string_view row, char sep, std::vector<std::string_view>& out);

// splitFields, then the field-count check of the table rows: false, with
// the row's message, when the row does not have `n` fields.
bool hasFieldCount(std::string_view row, char sep, size_t n, std::vector<std::string_view>& out);

// Little-endian int32 and int32-length strings of the partial form.
void appendInt32(std::string& out, int32_t v);
void appendString(std::string& out, const std::string& s);

// A whole decimal integer field (sign allowed); false otherwise.
bool parseDecimalField(std::string_view text, int64_t& out);
// A whole real-number field as strtod reads it; false otherwise.
bool parseRealField(std::string_view text, double& out);

#endif
