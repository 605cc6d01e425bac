#ifndef BASE_CASEFOLDING_H
#define BASE_CASEFOLDING_H

// Folders where two names that differ only in case are one file: FAT and
// exFAT (also as FUSE mounts them), a casefolded ext4 folder, some network
// shares. Several of these give each spelling its own inode number, so a
// check that tells files apart by device and inode sees two files where
// there is one: an output named Ref.fa would replace the input ref.fa, and
// two outputs a.txt and A.txt would leave one file. The output checks
// probe each folder an output goes into (noteOutputFolder) and, where it
// folds case, compare the names that lie on its file system without case
// (caseKey); on a file system that tells case every spelling stays a file
// of its own.

#include <string>

enum class FolderCase {
    kTellsCase,
    kFoldsCase,
    kUnknown,  // no file could be made there to ask
};

// Asks `folder` whether it folds case: a fresh empty file is made there
// under a name of a staged output's form for `base` (".tmp.TAG.XXXXXX."
// and the name, so that a run killed in between leaves what the next run
// writing `base` there sweeps as a staged file of an ended run), looked up
// under that name with the case of every ASCII letter swapped, and removed
// again. kUnknown when no file can be made there (the folder is missing,
// read-only or closed to us) or the look-up fails otherwise.
FolderCase probeFolderCase(const std::string& folder, const std::string& base);

// Notes that an output named `base` goes into `folder`: the folder is
// probed once per process (by its real path), and where it folds case, or
// exists but cannot be probed (the safe side: comparing without case there
// refuses at worst an output named like an input but for case, where
// telling case would let the output replace it), every name on its file
// system (below the mount it lies on) is compared without case from then
// on. True when the folder so counts; false for a folder that tells case
// or does not exist (no output is made there).
bool noteOutputFolder(const std::string& folder, const std::string& base);

// The key two disk names (outputstage.h's diskName) are compared by to
// tell whether they name one file: the name itself, or for a name on a
// file system noted as folding case, a key the same for every spelling of
// it (and never equal to a name of a file system that tells case).
std::string caseKey(const std::string& disk);

// True when `disk`'s key is one without case (it lies on a file system
// noted as folding case).
bool comparedWithoutCase(const std::string& disk);

// `name` with every letter in upper case, as the file systems that fold
// case compare names: ASCII letters and, through the C library's UTF-8
// tables, those of other scripts; bytes that are no UTF-8 are kept.
std::string foldedCase(const std::string& name);

#endif
