#ifndef READDATA_QUALTRANSFORM_H
#define READDATA_QUALTRANSFORM_H

// The read window's first filter: rewrites base qualities (and BI/BD) of
// each read with the recalibration table bound to its read group. Without
// bound tables every read passes unchanged.

#include <vector>

#include "base/types.h"
#include "readdata/readfilter.h"

class InputSet;
class ReadQualCal;

class QualTransform : public ReadFilter {
 public:
  explicit QualTransform(InputSet* inputSet);

  // Binds tables to read groups; throws std::invalid_argument when a read
  // group is in more than one table. Option bit 0: no BI/BD recalibration.
  void setTables(const std::vector<ReadQualCal*>& tables, const std::vector<int>& options);
  Read* apply(Read* read) override;
  bool needsIndelQuals(const InputReadGroup* readGroup) override;

  struct Binding {
    int32 table;
    int32 tableReadGroup;
  };

  std::vector<ReadQualCal*> tables;  // not owned
  std::vector<int32> tableOptions;
  std::vector<Binding> readGroupTables;  // by InputReadGroup::index
  InputSet* inputSet;
};

#endif
