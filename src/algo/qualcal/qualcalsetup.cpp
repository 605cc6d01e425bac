/*
 * Connects loaded recalibration tables to the transforms that apply them. Tables given on entry go
 * to the window's transform first; then each filter that names a table is swapped in place for a
 * transform over it. A last trial binding covers all tables together.
 */
#include "algo/qualcal/qualcalsetup.h"

#include <memory>

#include "algo/qualcal/readqualcal.h"
#include "readdata/filters/qualtransform.h"

void setUpRecalibration(QualTransform* windowTransform, InputSet* inputSet, std::vector<ReadQualCal*>& tables,
                        std::vector<int>& indelFlags, std::vector<ReadFilter*>& filters)
{
    if (!tables.empty() && windowTransform)
        windowTransform->setTables(std::vector<QualTable*>(tables.begin(), tables.end()), indelFlags);
    bool replaced = false;
    for (ReadFilter*& filter : filters) {
        QualCalFilter* qualCal = dynamic_cast<QualCalFilter*>(filter);
        if (!qualCal)
            continue;
        ReadQualCal* table = new ReadQualCal(qualCal->table, false);
        tables.push_back(table);
        indelFlags.push_back(0);
        // The filter's options must reach the table before init loads it.
        qualCal->applyOptions(table);
        table->init(true);
        std::unique_ptr<QualTransform> transform(new QualTransform(inputSet));
        // The flag is the reverse of the filter's indel setting: 0 when indel is on, 1 when off.
        transform->setTables({table}, {qualCal->indel ? 0 : 1});
        filter = transform.release();
        delete qualCal;
        replaced = true;
    }
    // Binding every table at once finds read groups claimed by two of them,
    // wherever they were given.
    if (replaced) {
        QualTransform check(inputSet);
        check.setTables(std::vector<QualTable*>(tables.begin(), tables.end()), std::vector<int>(tables.size(), 0));
    }
}
