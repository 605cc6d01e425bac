#ifndef ALGO_TNSV_PIPELINE_ALIGNERCOMMAND_H
#define ALGO_TNSV_PIPELINE_ALIGNERCOMMAND_H

// What the structural-variant aligner's command says before /bin/sh runs
// it: where it places the reference ("$1"), whether it runs the reference
// itself, and which files it names. The command is read as sh reads words
// (blanks, single and double quotes, backslashes, the operators that end a
// command), expanding only "~", "$PWD", "$HOME" and the positional
// parameters: a word that holds any other unquoted or double-quoted "$" or
// "`" is taken as unknown. A shell's -c string is read as a command of its
// own, its "$0", "$1" ... bound to the words after it; env's -S string is
// split into words as env splits it ("${HOME}" and "${PWD}" expanded, any
// other "${NAME}" unknown) and read with the words after it. What eval, "$(...)",
// xargs, find -exec and other programs run of their arguments, and what a
// shell reads on its standard input, is not looked into.

#include <string>
#include <vector>

namespace tnsv {

// Whether the command places the reference itself: "$1" or "${1}" outside
// single quotes and not escaped, "$1" followed by no digit ("$10" is the
// tenth parameter, as an awk field in double quotes or a typo would be).
bool commandPlacesReference(const std::string& command);

// The script /bin/sh runs for `command`: the command, and " \"$1\"" after
// it unless it places the reference itself (commandPlacesReference).
std::string alignerScript(const std::string& command);

// Whether some simple command of the script runs the reference: the word
// it runs is the reference, where that word is its program after
// assignments, "!", and the wrappers env, time, timeout, nice, nohup,
// stdbuf, setsid, taskset, ionice, chrt, numactl, command, exec and busybox
// (by name or path, with their options and arguments: "timeout 30",
// "taskset -c 0"; env's as env reads them, its -S string split), or the
// script of sh, bash, dash, ash, hush, ksh, mksh,
// zsh, posh, yash (and their kin), "." and "source", or what a shell's -c
// string runs. The reference is "$1", "${1}", "$@" or "$*" (bare or in
// double quotes; in a -c string, the parameter the reference is bound to)
// and, with referencePath, any word naming that file, by its path or
// through a link (a program without a "/", which sh looks for in PATH,
// excepted). sh would run the FASTA as a script. In
// `sh -c '... "$0" ...' "$1"` the reference is an argument.
bool commandRunsReference(const std::string& command, const std::string& referencePath = "");

// Every word of the command as sh would see it, its -c strings' words
// included, each once, leaving out the words that expand to what cannot be
// known here. Those that name an
// existing file are files the command reads or runs.
std::vector<std::string> commandFileWords(const std::string& command);

}  // namespace tnsv

#endif
