/*
 * Works out the flag and template length that mates should carry and records a fix only for a read
 * that the batch owns and whose stored values differ.
 */
#include "algo/dedup/matefix.h"

#include "algo/dedup/scoreinfo.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

void fixMatePair(MateFixes& fixes, const Read& a, int32 ia, const Read& b, int32 ib, const BatchBounds& bounds)
{
    // The length is computed from read one's side and the other mate gets it negated; a takes that
    // role whenever b lacks the read-one bit.
    bool bFirst = (b.flag & BAM_FREAD1) != 0;
    const Read& p = bFirst ? b : a;
    const Read& q = bFirst ? a : b;
    int32 ip = bFirst ? ib : ia, iq = bFirst ? ia : ib;
    uint16_t pf = p.flag, qf = q.flag;
    syncMateFlags(pf, qf);
    int32 tlen = computeInsertSize(p.tid, p.flag, static_cast<int32>(p.pos), static_cast<int32>(p.end), q.tid, q.flag,
                                   static_cast<int32>(q.pos), static_cast<int32>(q.end));
    if ((pf != p.flag || tlen != p.isize) && bounds.owns(p))
        fixes.put(ip, pf, tlen);
    if (!(qf == q.flag && q.isize == -tlen) && bounds.owns(q))
        fixes.put(iq, qf, -tlen);
}

void fixMateFromRecord(MateFixes& fixes, const Read& r, int32 index, const MateInfo& mate, const BatchBounds& bounds)
{
    if (!bounds.owns(r))
        return;
    // The score-info word carries xflags above bit 15, so only its low 16 bits are the mate's SAM
    // flag.
    uint16_t rf = r.flag, mf = static_cast<uint16_t>(mate.flags & 0xFFFF);
    syncMateFlags(rf, mf);
    int32 tlen = computeInsertSize(r.tid, r.flag, static_cast<int32>(r.pos), static_cast<int32>(r.end), r.mtid,
                                   static_cast<uint16_t>(mate.flags & 0xFFFF), r.mpos, mate.end);
    if (rf != r.flag || tlen != r.isize)
        fixes.put(index, rf, tlen);
}
