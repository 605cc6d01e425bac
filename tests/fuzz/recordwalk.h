#ifndef TESTS_FUZZ_RECORDWALK_H
#define TESTS_FUZZ_RECORDWALK_H

// What the readers' callers do with a decoded alignment record, for the SAM
// and BAM fuzz targets: a record that validate() accepts is walked by every
// accessor (bases, CIGAR lengths, auxiliary fields, SAM text), so a record
// that passes the check yet makes a walker read outside its data is found.

struct BamHeader;
struct BamRecord;

void walkRecord(BamRecord& record, const BamHeader* header);

#endif
