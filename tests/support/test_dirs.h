#pragma once
// The folders tests and benchmarks work with, known at run time: the build
// forces this header into every test and benchmark unit, so their object files
// hold no folder of the machine that built them and a clone elsewhere reuses
// the compiler cache. Only the small generated unit behind these functions,
// linked into each of them, holds the paths of this build.

namespace tavelin::test {

// The source tree's root (fixtures, corpora, the end-to-end agents).
const char* source_dir();
// The build's bin folder (tavelin-mcp, the hosts, tavelin).
const char* bin_dir();
// The folder holding the scripted agent installed as claude-agent-acp.
const char* agent_dir();

}  // namespace tavelin::test

#define TAVELIN_SOURCE_DIR (::tavelin::test::source_dir())
#define TAVELIN_BIN_DIR (::tavelin::test::bin_dir())
#define TAVELIN_AGENT_DIR (::tavelin::test::agent_dir())
