#ifndef READDATA_CRAMSERVICES_H
#define READDATA_CRAMSERVICES_H

// The services the BAM layer takes from the CRAM layer: detection of CRAM
// files, the CRAM handle and writers behind the BAM interfaces, and the
// release of the per-reference sequence cache. Until CRAM reading and
// writing exist, the handle and writers fail with one clear message.

#include <map>
#include <string>

class BAMHandle;
class FAHandle;
class ReadWriter;
class ParallelReadWriter;

// True when the file opens, 26 bytes can be read and they begin with "CRAM".
bool is_cram_file(const char* path);

// The CRAM handle of a file, opened for reading, with its reference and,
// when asked, its index (`indexFile`, else the one beside it) attached.
BAMHandle* openCramFile(const std::string& path, FAHandle* reference, bool loadIndex,
                        const std::string& indexFile = std::string());

// The CRAM library installs the real opener here at start-up, as it does
// the cache release below.
typedef BAMHandle* (*CramOpener)(const std::string& path, FAHandle* reference, bool loadIndex,
                                 const std::string& indexFile);
void setCramOpener(CramOpener open);

// The CRAM writers behind the read-writer interfaces; `options` come
// without `bases_per_container` and `output_index_file`.
ReadWriter* createCramWriter(const std::string& path, FAHandle* reference,
                             const std::map<std::string, std::string>& options, int level, int basesPerContainer,
                             const std::string& indexPath);
ParallelReadWriter* createParallelCramWriter(const std::string& path, int level,
                                             const std::map<std::string, std::string>& options, FAHandle* reference,
                                             const std::string& indexPath);

// Checks a CRAM output's options (`cram_write_options` keys, with
// `bases_per_container` and `output_index_file`) and its reference before a
// run starts; throws std::invalid_argument with the message to show.
void checkCramOutput(const std::map<std::string, std::string>& options, FAHandle* reference);

// The CRAM library installs its writers and output check here at start-up.
typedef ReadWriter* (*CramWriterMaker)(const std::string& path, FAHandle* reference,
                                       const std::map<std::string, std::string>& options, int level,
                                       int basesPerContainer, const std::string& indexPath);
typedef ParallelReadWriter* (*ParallelCramWriterMaker)(const std::string& path, int level,
                                                       const std::map<std::string, std::string>& options,
                                                       FAHandle* reference, const std::string& indexPath);
typedef void (*CramOutputChecker)(const std::map<std::string, std::string>& options, FAHandle* reference);
void setCramWriterMakers(CramWriterMaker writer, ParallelCramWriterMaker parallelWriter, CramOutputChecker check);

// Destroys the CRAM layer's reference cache of the reader, when it has one.
void releaseCramRef(FAHandle* reference);

// The CRAM library installs the real cache release here at start-up, so
// this layer neither includes nor links it.
typedef void (*CramRefReleaser)(FAHandle* reference);
void setCramRefReleaser(CramRefReleaser release);

#endif
