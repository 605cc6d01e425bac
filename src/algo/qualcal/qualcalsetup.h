#ifndef ALGO_QUALCAL_QUALCALSETUP_H
#define ALGO_QUALCAL_QUALCALSETUP_H

// The driver's set-up of recalibration, once the read window exists: the -q
// tables go to the window's own QualTransform, and every "QualCalFilter" of
// the read-filter list becomes a QualTransform over its own, newly loaded
// table.

#include <vector>

class InputSet;
class QualTransform;
class ReadFilter;
class ReadQualCal;

// `tables` and `indelFlags` hold the loaded -q tables on entry; the tables
// of the QualCalFilters are appended (owned by the caller from the moment
// they are made, so a table that fails to load is freed with the others).
// Each QualCalFilter in `filters` is replaced by its QualTransform and
// deleted. Throws std::invalid_argument when a table cannot be loaded or a
// read group is claimed by several tables.
void setUpRecalibration(QualTransform* windowTransform, InputSet* inputSet, std::vector<ReadQualCal*>& tables,
                        std::vector<int>& indelFlags, std::vector<ReadFilter*>& filters);

#endif
