#ifndef BASE_HINTFILE_H
#define BASE_HINTFILE_H

// The names of the files that a command a message suggests writes ("Sort
// it ...: samtools sort -o NAME in.bam"), used by the hints of the readers
// of reads, VCFs, references and tables. Pasted as printed, such a command
// must never write over a file: not the input it mends (samtools would read
// what it has just emptied), not a file of the user's that happens to have a
// plain name such as sorted.bam. So each new file is named after the input,
// in the input's folder, by a name that no file has when the message is made.

#include <initializer_list>
#include <string>

// The name of a new file made from `input`: the input's name, without the
// first of `extensions` that it ends in (compared without case), then
// `middle` and `suffix` ("dir/qn.bam", {".bam"}, ".sorted", ".bam" give
// "dir/qn.sorted.bam"). A URL's file is made in the current folder, under
// the last name of its path. When that name exists (a link, even a
// dangling one, counts), or it followed by one of `companions` does (the
// ".bai" the next command writes), ".2", ".3" ... go before `suffix`
// ("dir/qn.sorted.2.bam"). "" when no free name is found (a folder that
// cannot be searched, or thousands of names taken).
std::string freeNameBeside(const std::string& input, std::initializer_list<const char*> extensions,
                           const std::string& middle, const std::string& suffix,
                           std::initializer_list<const char*> companions = {});

// What a hint says in place of its command when freeNameBeside found no
// name: "no name for the new file beside INPUT is free: ..." and no line
// end.
std::string noFreeNameText(const std::string& input);

#endif
