#include "ToolMap.h"

#include <array>

#include "tav_config.h"

namespace platform {
namespace {

// One macOS tool that has a stand-in: its name in the tools folder and the paths macOS keeps
// it under. To add a tool, add its stand-in to platform/tools/ and one line here.
struct MappedTool {
    std::string_view name;
    std::array<std::string_view, 2> macPaths;  // unused slots stay empty
};

constexpr MappedTool kTools[] = {
    {"sw_vers", {"/usr/bin/sw_vers", ""}},
    {"ioreg", {"/usr/sbin/ioreg", ""}},
    {"dscacheutil", {"/usr/bin/dscacheutil", ""}},
    {"route", {"/sbin/route", ""}},
    {"ifconfig", {"/sbin/ifconfig", ""}},
    {"netstat", {"/usr/sbin/netstat", ""}},
    {"socketfilterfw", {"/usr/libexec/ApplicationFirewall/socketfilterfw", ""}},
    {"fdesetup", {"/usr/bin/fdesetup", ""}},
    {"softwareupdate", {"/usr/sbin/softwareupdate", ""}},
    {"osascript", {"/usr/bin/osascript", ""}},
    {"scutil", {"/usr/sbin/scutil", ""}},
    {"networksetup", {"/usr/sbin/networksetup", ""}},
    {"pfctl", {"/sbin/pfctl", ""}},
    {"sysctl", {"/usr/sbin/sysctl", ""}},
    {"open", {"/usr/bin/open", ""}},
    {"pkgutil", {"/usr/sbin/pkgutil", ""}},
};

const MappedTool* Find(std::string_view program) {
    for (const auto& tool : kTools) {
        if (program == tool.name) return &tool;
        for (auto path : tool.macPaths) {
            if (!path.empty() && program == path) return &tool;
        }
    }
    return nullptr;
}

}  // namespace

std::string ToolsDir() { return TAV_TOOLS_DIR; }

bool IsMappedTool(std::string_view program) { return Find(program) != nullptr; }

std::string MapProgram(const std::string& program) {
    const MappedTool* tool = Find(program);
    if (tool == nullptr) return program;
    return ToolsDir() + "/" + std::string(tool->name);
}

}  // namespace platform
