#pragma once
// What was built: the version (one number for the project, set in CMakeLists.txt), the source
// revision (git, with "-dirty" when the tree held uncommitted changes; "unknown" outside git) and
// the build type. Filled in by the build.
#include <string>

namespace frame {

extern const char* const kVersion;    // "1.0.0"
extern const char* const kRevision;   // "5c4bf9253fdc", "5c4bf9253fdc-dirty" or "unknown"
extern const char* const kBuildType;  // "Release", "RelWithDebInfo", ...

// The line of "wechat-server --version":
// "wechat-server 1.0.0 (revision 5c4bf9253fdc, RelWithDebInfo build)".
std::string versionLine();

}  // namespace frame
