/*
 * Runs the inline check as an ordinary function; null means well formed.
 */
#include "readdata/bam/recordcheck.h"

const char* BamRecord::validate(const uint8_t** readGroup, int32* end) const
{
    return recordcheck::check(*this, readGroup, end);
}
