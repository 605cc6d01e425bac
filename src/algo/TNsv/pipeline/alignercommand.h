#ifndef ALGO_TNSV_PIPELINE_ALIGNERCOMMAND_H
#define ALGO_TNSV_PIPELINE_ALIGNERCOMMAND_H

// What the structural-variant aligner's command says before /bin/sh runs
// it: where it places the reference ("$1"), whether its program is the
// reference itself, and which files it runs. The command is read as sh
// reads words (blanks, single and double quotes, backslashes, the
// operators that end a command), without expanding anything: a word that
// holds an unquoted or double-quoted "$" or "`" is taken as unknown.

#include <string>
#include <vector>

namespace tnsv {

// Whether the command places the reference itself: "$1" or "${1}" outside
// single quotes and not escaped, "$1" followed by no digit ("$10" is the
// tenth parameter, as an awk field in double quotes or a typo would be).
bool commandPlacesReference(const std::string& command);

// Whether some simple command of it runs the reference as its program: its
// program word (after assignments, "exec", "env", "nice", "time",
// "command" and their options, and "!") is "$1", "${1}", "$@" or "$*",
// bare or in double quotes. sh would run the FASTA as a script.
bool commandRunsReference(const std::string& command);

// The words of the command that may name the files it runs: its first word
// and the program word of its first simple command, as sh would see them
// ("~/" taken as $HOME), each once; words that expand are left out.
std::vector<std::string> commandProgramWords(const std::string& command);

}  // namespace tnsv

#endif
