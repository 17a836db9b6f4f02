#pragma once
// Where a program named by the system's code is found on this machine.
//
// The system names macOS command-line tools by their macOS path ("/usr/bin/sw_vers") or by
// their bare name ("sw_vers"). Linux has no such tools; each has a stand-in program of our own,
// installed in the tools folder fixed at configuration (TAV_TOOLS_DIR). Every program start
// (child processes with pipes and the process starter) passes the name through MapProgram.

#include <string>
#include <string_view>

namespace platform {

// Maps a program name to the file to execute.
// - A known macOS tool, named by one of its macOS paths or by its bare name: the stand-in's
//   path in the tools folder.
// - Anything else (other paths, other bare names): returned unchanged, so a bare name is still
//   looked up in PATH by the caller.
// Thread-safe: reads only constant data.
std::string MapProgram(const std::string& program);

// True when the name (path or bare) is one of the mapped macOS tools.
bool IsMappedTool(std::string_view program);

// The folder of the installed stand-ins.
std::string ToolsDir();

}  // namespace platform
