#include "algo/TNsv/pipeline/packedrevcomp.h"

// constexpr: evaluated by the compiler (an error if it could not be), never
// by a static initialiser.
constexpr PackedRevCompTable packedRevCompTable = initPackedRevCompTable();
