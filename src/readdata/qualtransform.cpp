/*
 * Holds recalibration tables with their options and answers, per read group, whether indel
 * qualities are needed.
 */
#include "readdata/qualtransform.h"

#include "readdata/inputset.h"
#include "readdata/read.h"

// Bindings are sized once, here: a read group added to the input set later counts as unbound.
QualTransform::QualTransform(InputSet* inputSet)
  : ReadFilter("QualTransform"),
    readGroupTables(inputSet ? inputSet->readGroups.size() : 0, Binding{-1, -1}),
    inputSet(inputSet)
{
}

void QualTransform::setTables(const std::vector<ReadQualCal*>& t, const std::vector<int>& options)
{
  tables = t;
  tableOptions.assign(options.begin(), options.end());
}

Read* QualTransform::apply(Read* read)
{
  return read;
}

bool QualTransform::needsIndelQuals(const InputReadGroup* readGroup)
{
  if (!readGroup || readGroup->index < 0 || size_t(readGroup->index) >= readGroupTables.size())
    return false;
  int32 t = readGroupTables[readGroup->index].table;
  // Testing t first keeps -1 (unbound) from indexing tableOptions; option 2 gives true, 3 false.
  return t >= 0 && !(tableOptions[t] & 1);
}
