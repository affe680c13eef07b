// Call sites: the steps of the program's own code, each with a stable code.
//
// Before each step calls a service, it marks its site; an error raised by the
// service carries the code, and the report prints it as SSSS:OOOO (stage and
// step, in hexadecimal), so an operator can tell which step failed. The codes
// are part of the tool's interface: never renumber one, only add.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "run_error.h"

namespace tolvare {

enum class Site : std::uint32_t {
  // Stage 0: the start.
  kShowBanner = 0x0000'0001,
  kWaitForOtherRun = 0x0000'0002,
  // Stage 1: the settings file.
  kOpenSettings = 0x0001'0001,
  kReadBoardName = 0x0001'0002,
  kReadBulletinDir = 0x0001'0003,
  kReadOutputDir = 0x0001'0004,
  kReadArchiverDir = 0x0001'0005,
  kReadArchiveBase = 0x0001'0006,
  kCloseSettings = 0x0001'0007,
  kCheckNames = 0x0001'0008,
  kCheckBoardNames = 0x0001'0009,
  kWaitForArchive = 0x0001'000A,
  // Stage 2: the notice file.
  kFormNoticePath = 0x0002'0001,
  kOpenNotice = 0x0002'0002,
  kBuildNoticeLines = 0x0002'0003,
  kWriteNotice = 0x0002'0004,
  kCloseNotice = 0x0002'0005,
  // Stage 3: composing the command lines.
  kComposeLine1 = 0x0003'0001,
  kComposeLine2 = 0x0003'0002,
  kComposeLine3 = 0x0003'0003,
  kComposeLine4 = 0x0003'0004,
  kComposeLine5 = 0x0003'0005,
  kComposeLine6 = 0x0003'0006,
  // Stage 4: running the command lines.
  kRunLine1 = 0x0004'0001,
  kRunLine2 = 0x0004'0002,
  kRunLine3 = 0x0004'0003,
  kRunLine4 = 0x0004'0004,
  kRunLine5 = 0x0004'0005,
  kRunLine6 = 0x0004'0006,
  kShowDone = 0x0004'0007,
  kKeepOldArchive = 0x0004'0008,
  kReleaseOldArchive = 0x0004'0009,
  kShowProgress1 = 0x0004'0011,
  kShowProgress2 = 0x0004'0012,
  kShowProgress3 = 0x0004'0013,
  kShowProgress4 = 0x0004'0014,
  kShowProgress5 = 0x0004'0015,
  // Stage 5: the end of a run (closing what is still open), also after an
  // error.
  kEndOfRun = 0x0005'0001,
};

struct SiteInfo {
  Site site;
  std::string_view step;
};

// Every site with what it does, in code order.
std::span<const SiteInfo> all_sites();

// What the step at `where` does, as the site table says; for a location
// that names no site (0000:0000, before the first step), kBeforeFirstStep.
std::string_view step_of(Location where);
inline constexpr std::string_view kBeforeFirstStep = "before the first step";

// Marks `site` as the step now under way.
void at(Site site);

// The n-th (1-based) site of a family that is numbered by line.
Site nth(Site first, int n);

}  // namespace tolvare
