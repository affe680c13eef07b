#include "call_site.h"

#include <array>

namespace tolvare {
namespace {

constexpr std::array kSites = {
    SiteInfo{Site::kShowBanner, "showing the banner"},
    SiteInfo{Site::kWaitForOtherRun, "waiting for another run in this directory to end"},
    SiteInfo{Site::kOpenSettings, "opening TOLVARE.CFG"},
    SiteInfo{Site::kReadBoardName, "reading line 1 of TOLVARE.CFG (board name)"},
    SiteInfo{Site::kReadBulletinDir, "reading line 2 of TOLVARE.CFG (bulletin directory)"},
    SiteInfo{Site::kReadOutputDir, "reading line 3 of TOLVARE.CFG (output directory)"},
    SiteInfo{Site::kReadArchiverDir, "reading line 4 of TOLVARE.CFG (archiver directory)"},
    SiteInfo{Site::kReadArchiveBase, "reading line 5 of TOLVARE.CFG (archive name)"},
    SiteInfo{Site::kCloseSettings, "closing TOLVARE.CFG"},
    SiteInfo{Site::kCheckNames, "checking the names in TOLVARE.CFG"},
    SiteInfo{Site::kCheckBoardNames, "checking whose links and entries the board's names meet"},
    SiteInfo{Site::kWaitForArchive, "waiting for another run that makes the same archive"},
    SiteInfo{Site::kFormNoticePath, "forming the path of README.NOW"},
    SiteInfo{Site::kOpenNotice, "opening README.NOW for writing"},
    SiteInfo{Site::kBuildNoticeLines, "building the lines of README.NOW"},
    SiteInfo{Site::kWriteNotice, "writing README.NOW"},
    SiteInfo{Site::kCloseNotice, "closing README.NOW"},
    SiteInfo{Site::kComposeLine1, "composing command line 1 (erase the old archive)"},
    SiteInfo{Site::kComposeLine2, "composing command line 2 (add the bulletin menu)"},
    SiteInfo{Site::kComposeLine3, "composing command line 3 (add the ASCII bulletins)"},
    SiteInfo{Site::kComposeLine4, "composing command line 4 (comment and ANSI bulletins)"},
    SiteInfo{Site::kComposeLine5, "composing command line 5 (add README.NOW)"},
    SiteInfo{Site::kComposeLine6, "composing command line 6 (erase README.NOW)"},
    SiteInfo{Site::kRunLine1, "running command line 1"},
    SiteInfo{Site::kRunLine2, "running command line 2"},
    SiteInfo{Site::kRunLine3, "running command line 3"},
    SiteInfo{Site::kRunLine4, "running command line 4"},
    SiteInfo{Site::kRunLine5, "running command line 5"},
    SiteInfo{Site::kRunLine6, "running command line 6"},
    SiteInfo{Site::kShowDone, "showing DONE!!!"},
    SiteInfo{Site::kKeepOldArchive, "keeping the old archive until the new one is made"},
    SiteInfo{Site::kReleaseOldArchive, "removing the kept old archive after line 5"},
    SiteInfo{Site::kShowProgress1, "showing the message before command line 1"},
    SiteInfo{Site::kShowProgress2, "showing the message before command line 2"},
    SiteInfo{Site::kShowProgress3, "showing the message before command line 3"},
    SiteInfo{Site::kShowProgress4, "showing the message before command line 4"},
    SiteInfo{Site::kShowProgress5, "showing the message before command line 5"},
    SiteInfo{Site::kEndOfRun, "closing files at the end of the run"},
};

}  // namespace

std::span<const SiteInfo> all_sites() { return kSites; }

namespace {

Location location_of(Site site) {
  auto code = static_cast<std::uint32_t>(site);
  return Location{static_cast<std::uint16_t>(code >> 16),
                  static_cast<std::uint16_t>(code & 0xFFFF)};
}

}  // namespace

std::string_view step_of(Location where) {
  for (const SiteInfo& info : kSites) {
    const Location site = location_of(info.site);
    if (site.segment == where.segment && site.offset == where.offset) return info.step;
  }
  return kBeforeFirstStep;
}

void at(Site site) { mark_location(location_of(site)); }

Site nth(Site first, int n) {
  return static_cast<Site>(static_cast<std::uint32_t>(first) + static_cast<std::uint32_t>(n - 1));
}

}  // namespace tolvare
