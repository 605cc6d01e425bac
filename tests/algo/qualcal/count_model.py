#!/usr/bin/python3
"""Counts the bases a recalibration run counts, independently, with pysam.

  count_model.py BAM REF VCF -> "observations N mismatches M" of the
  mismatch event over every read group.

A read counts when it is mapped, primary, passes QC, is no duplicate, has a
mapping quality other than 0 and 255, a read group with a platform and no
N operation. Its counted bases are the aligned ones (matches, and
insertions) inside the fragment window (adapter read-through cut), soft
clips left out; a base is left out at a known site (a site's first and last
reference places map to read bases, a place in a deletion to the base
before it), below quality 6 or when it is not A, C, G or T.
"""
import bisect
import sys

import numpy as np
import pysam


def known_sites(path):
    sites = {}
    with pysam.VariantFile(path) as vcf:
        for rec in vcf:
            sites.setdefault(rec.chrom, []).append((rec.start, rec.stop))
    for v in sites.values():
        v.sort()
    return sites


def window(read):
    start, end = read.reference_start, read.reference_end
    if (read.is_paired and not read.mate_is_unmapped and read.template_length != 0
            and read.is_reverse != read.mate_is_reverse):
        if read.is_reverse:
            if end > read.next_reference_start + 1:
                start = max(start, read.next_reference_start)
        elif start <= read.next_reference_start + read.template_length:
            end = min(end, start + abs(read.template_length))
    return start, end


def counted_bases(read, ws, we):
    """The query offsets, reference places (-1 for an insertion) and anchors
    of the counted bases, in read order."""
    qs, rs, anchors = [], [], []
    r, q = read.reference_start, 0
    for op, n in read.cigartuples:
        if op in (0, 7, 8):
            lo, hi = max(0, ws - r), min(n, we - r)
            if lo < hi:
                qs.extend(range(q + lo, q + hi))
                rs.extend(range(r + lo, r + hi))
                anchors.extend(range(r + lo, r + hi))
            r += n
            q += n
        elif op == 1:
            if ws <= r <= we:
                qs.extend(range(q, q + n))
                rs.extend([-1] * n)
                anchors.extend([r] * n)
            q += n
        elif op in (2, 3):
            r += n
        elif op == 4:
            q += n
    return qs, rs, anchors


def main():
    bam = pysam.AlignmentFile(sys.argv[1])
    ref = pysam.FastaFile(sys.argv[2])
    sites = known_sites(sys.argv[3])
    platforms = {rg["ID"]: rg.get("PL") for rg in bam.header.to_dict().get("RG", [])}
    acgt = np.zeros(256, dtype=bool)
    acgt[np.frombuffer(b"ACGT", dtype=np.uint8)] = True
    obs = mism = 0
    for contig in bam.references:
        seq = np.frombuffer(ref.fetch(contig).upper().encode(), dtype=np.uint8)
        contig_sites = sites.get(contig, [])
        starts = [s for s, _ in contig_sites]
        # No site starts further back than its length before a read it meets.
        reach = min(1000000, max((e - s for s, e in contig_sites), default=0))
        for read in bam.fetch(contig):
            if read.flag & (0x4 | 0x100 | 0x200 | 0x400) or read.mapping_quality in (0, 255):
                continue
            if not read.has_tag("RG") or not platforms.get(read.get_tag("RG")):
                continue
            if any(op == 3 for op, _ in read.cigartuples):
                continue
            ws, we = window(read)
            qs, rs, anchors = counted_bases(read, ws, we)
            places = np.array(rs, dtype=np.int64)
            matches = np.flatnonzero(places >= 0)
            if not qs or len(matches) == 0:
                continue
            match_places = places[matches]
            aligned_start = anchors[0]
            aligned_end = int(match_places[-1]) + 1
            if rs[-1] < 0:
                aligned_end = max(aligned_end, anchors[-1])

            def read_index(place):
                k = int(np.searchsorted(match_places, place, side="right")) - 1
                return int(matches[k]) if k >= 0 else 0

            mask = np.zeros(len(qs), dtype=bool)
            k = bisect.bisect_left(starts, aligned_start - reach)
            while k < len(contig_sites):
                s, e = contig_sites[k]
                k += 1
                if s >= aligned_end:
                    break
                if e <= aligned_start or e <= read.reference_start or s >= read.reference_end:
                    continue
                first = 0 if s <= aligned_start else read_index(s)
                last = len(qs) - 1 if e > aligned_end else read_index(e - 1)
                mask[first:last + 1] = True
            offsets = np.array(qs, dtype=np.int64)
            quals = np.frombuffer(read.query_qualities, dtype=np.uint8)[offsets]
            bases = np.frombuffer(read.query_sequence.upper().encode(), dtype=np.uint8)[offsets]
            keep = ~mask & (quals >= 6) & acgt[bases]
            obs += int(np.count_nonzero(keep))
            aligned = keep & (places >= 0)
            mism += int(np.count_nonzero(bases[aligned] != seq[places[aligned]]))
    print("observations", obs, "mismatches", mism)


if __name__ == "__main__":
    main()
