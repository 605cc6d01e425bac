#!/usr/bin/env bash
# What mapping in fresh memory costs on this machine, per 2 MiB range, in
# each of the ways the read path could ask for it: one huge page mapped in
# at once (MADV_HUGEPAGE + MADV_POPULATE_WRITE), 4 KiB pages mapped in at
# once (MADV_NOHUGEPAGE + MADV_POPULATE_WRITE), 4 KiB pages touched one by
# one (a fault each), a quarter of the range touched, and the two ways
# mapped in at once followed by a write to every page (what memory mapped in
# at once costs by the time the program has used it: in a virtual machine
# whose host fills its own page tables on the guest's first access, the
# mapping alone does not pay for that). Each line is one
# process mapping RANGES ranges (default 8) in turn; PROCESSES processes
# (default 3) run per way, one after another, so the first shows memory
# the system had handed back to its host (a virtual machine's free page
# reporting) and the later ones memory the one before had just freed.
#
#   bench/readwriter/pagecost.sh [RANGES] [PROCESSES]
set -euo pipefail
ranges=${1:-8}
processes=${2:-3}
work=$(mktemp -d /tmp/pagecost_XXXXXX)
trap 'rm -rf "$work"' EXIT
cat >"$work/pagecost.c" <<'EOF'
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
static double ms(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}
int main(int argc, char** argv)
{
    int way = atoi(argv[1]), n = atoi(argv[2]);
    size_t huge = (size_t)2 << 20;
    for (int i = 0; i < n; i++) {
        double t0 = ms();
        char* raw = mmap(0, 2 * huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED)
            return 1;
        char* a = (char*)(((uintptr_t)raw + huge - 1) & ~(huge - 1));
        madvise(a, huge, way == 0 || way == 5 ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
        if (way <= 1 || way >= 4)
            madvise(a, huge, MADV_POPULATE_WRITE);
        if (way >= 2)
            for (size_t k = 0; k < (way == 3 ? huge / 4 : huge); k += 4096)
                a[k] = 1;
        printf(" %6.3f", ms() - t0);
    }
    printf("  ms\n");
    return 0;
}
EOF
cc -O2 "$work/pagecost.c" -o "$work/pagecost"
names=("one huge page, mapped in at once" "4 KiB pages, mapped in at once" "4 KiB pages, touched one by one"
  "a quarter of the 4 KiB pages, touched" "4 KiB pages, mapped in at once, then written"
  "one huge page, mapped in at once, then written")
for way in 0 1 2 3 4 5; do
  echo "${names[way]}:"
  for ((p = 0; p < processes; ++p)); do "$work/pagecost" "$way" "$ranges"; done
done
