// The shared-host rule as name resolution applies it, over a tree of
// entries whose owners and writers the test sets: each row is a name, what
// the tree holds on its way, and the status and cause that must come of it.

#include "shared_host.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos_names.h"

namespace tolvare {
namespace {

// An entry of the tree: a directory, a file or a link, and whose.
struct Node {
  enum Kind { kDirectory, kFile, kLink, kDangling } kind = kFile;
  Owner owner = Owner::kOperator;
  bool shared = false;  // a directory that others may write in
};

// The tree by host path; the current directory is /board.
class Tree : public NameLookup {
 public:
  explicit Tree(std::map<std::string, Node> nodes) : nodes_(std::move(nodes)) {
    nodes_.emplace("/", Node{Node::kDirectory});
  }

  std::optional<std::string> current_directory() override { return "/board"; }
  Kind kind(const std::string& path) override {
    const auto found = nodes_.find(path);
    if (found == nodes_.end()) return Kind::kMissing;
    const Node::Kind kind = found->second.kind;
    // A link in this tree leads to a directory.
    return kind == Node::kDirectory || kind == Node::kLink ? Kind::kDirectory : Kind::kOther;
  }
  std::vector<std::string> entries(const std::string& path) override {
    std::vector<std::string> names;
    const std::string prefix = path == "/" ? "/" : path + "/";
    for (const auto& [name, node] : nodes_) {
      if (name.size() > prefix.size() && name.starts_with(prefix) &&
          name.find('/', prefix.size()) == std::string::npos) {
        names.push_back(name.substr(prefix.size()));
      }
    }
    return names;
  }
  EntryFacts entry_facts(const std::string& path) override {
    EntryFacts facts;
    const auto found = nodes_.find(path);
    if (found == nodes_.end()) return facts;
    facts.exists = true;
    facts.link = found->second.kind == Node::kLink || found->second.kind == Node::kDangling;
    facts.dangling = found->second.kind == Node::kDangling;
    facts.owner = found->second.owner;
    const char* name = found->second.owner == Owner::kOperator ? "user op"
                       : found->second.owner == Owner::kRoot   ? "user root"
                                                               : "user eve";
    facts.owner_name = [name] { return std::string(name); };
    return facts;
  }
  bool others_may_write(const std::string& path) override {
    const auto found = nodes_.find(path);
    return found != nodes_.end() && found->second.shared;
  }

 private:
  std::map<std::string, Node> nodes_;
};

const Node kDir{Node::kDirectory};
const Node kSharedDir{Node::kDirectory, Owner::kOperator, true};
const Node kFile{Node::kFile};
const Node kEvesFile{Node::kFile, Owner::kOther};
const Node kRootsFile{Node::kFile, Owner::kRoot};
const Node kLink{Node::kLink};
const Node kEvesLink{Node::kLink, Owner::kOther};
const Node kRootsLink{Node::kLink, Owner::kRoot};

struct RuleCase {
  const char* name;
  std::map<std::string, Node> tree;  // /board is added, shared or not as `shared_board`
  bool shared_board;
  const char* written;
  NameUse use;
  NameStatus status;
  std::string cause;  // empty: no refusal
  std::string path = "";
};

constexpr const char* kLinkRefused =
    " is a symbolic link in a directory that others may write in, and is not followed: remove "
    "it, or let the operator make it";
constexpr const char* kEntryRefused =
    " is not the operator's, in a directory that others may write in, and is not written, "
    "replaced or erased: remove it, or let its owner remove it";
constexpr const char* kProgramRefused =
    " is not the operator's or root's, in a directory that others may write in, and is not run: "
    "remove it, or keep the program where only the operator may write";
constexpr const char* kTwins =
    " answer to one DOS name, and neither is chosen: remove or rename "
    "one of them";

TEST(SharedHostRule, ResolvingANameHoldsEachComponentToIt) {
  const RuleCase cases[] = {
      // Links: another user's only in a directory others may write in.
      {"another user's link to a directory, shared",
       {{"/board/FILES", kEvesLink}},
       true,
       "FILES\\NEWS.ZIP",
       NameUse::kRead,
       NameStatus::kNotOurs,
       "/board/FILES (user eve's)" + std::string(kLinkRefused)},
      {"the same under another letter case",
       {{"/board/files", kEvesLink}},
       true,
       "FILES\\NEWS.ZIP",
       NameUse::kRead,
       NameStatus::kNotOurs,
       "/board/files (user eve's)" + std::string(kLinkRefused)},
      {"another user's link to a file, read",
       {{"/board/BULLET99.BBS", kEvesLink}},
       true,
       "BULLET99.BBS",
       NameUse::kRead,
       NameStatus::kNotOurs,
       "/board/BULLET99.BBS (user eve's)" + std::string(kLinkRefused)},
      {"another user's link where only the operator writes",
       {{"/board/FILES", kEvesLink}},
       false,
       "FILES\\NEWS.ZIP",
       NameUse::kRead,
       NameStatus::kOk,
       "",
       "/board/FILES/NEWS.ZIP"},
      {"the operator's own link, shared",
       {{"/board/FILES", kLink}},
       true,
       "files\\NEWS.ZIP",
       NameUse::kRead,
       NameStatus::kOk,
       "",
       "/board/FILES/NEWS.ZIP"},
      {"root's link, shared",
       {{"/board/FILES", kRootsLink}},
       true,
       "FILES\\NEWS.ZIP",
       NameUse::kRead,
       NameStatus::kOk,
       "",
       "/board/FILES/NEWS.ZIP"},
      // Writes: only the operator's own entries, in a shared directory.
      {"another user's file, written",
       {{"/board/README.NOW", kEvesFile}},
       true,
       "readme.now",
       NameUse::kWrite,
       NameStatus::kNotOurs,
       "/board/README.NOW (user eve's)" + std::string(kEntryRefused)},
      {"root's file, written",
       {{"/board/README.NOW", kRootsFile}},
       true,
       "README.NOW",
       NameUse::kWrite,
       NameStatus::kNotOurs,
       "/board/README.NOW (user root's)" + std::string(kEntryRefused)},
      {"another user's file, read: a co-operator's bulletin",
       {{"/board/BULLET2.BBS", kEvesFile}},
       true,
       "bullet2.bbs",
       NameUse::kRead,
       NameStatus::kOk,
       "",
       "/board/BULLET2.BBS"},
      {"another user's file, written where only the operator writes",
       {{"/board/README.NOW", kEvesFile}},
       false,
       "README.NOW",
       NameUse::kWrite,
       NameStatus::kOk,
       "",
       "/board/README.NOW"},
      {"a new file, written",
       {},
       true,
       "README.NOW",
       NameUse::kWrite,
       NameStatus::kOk,
       "",
       "/board/README.NOW"},
      // Programs: another user's would run as the operator.
      {"another user's program, run",
       {{"/board/PKZIP", kEvesFile}},
       true,
       "pkzip",
       NameUse::kRun,
       NameStatus::kNotOurs,
       "/board/PKZIP (user eve's)" + std::string(kProgramRefused)},
      {"root's program, run",
       {{"/board/PKZIP", kRootsFile}},
       true,
       "PKZIP",
       NameUse::kRun,
       NameStatus::kOk,
       "",
       "/board/PKZIP"},
      {"another user's program, run where only the operator writes",
       {{"/board/PKZIP", kEvesFile}},
       false,
       "PKZIP",
       NameUse::kRun,
       NameStatus::kOk,
       "",
       "/board/PKZIP"},
      // Settings: another user's would name what the night erases.
      {"another user's settings, read",
       {{"/board/TOLVARE.CFG", kEvesFile}},
       true,
       "tolvare.cfg",
       NameUse::kSettings,
       NameStatus::kNotOurs,
       "/board/TOLVARE.CFG (user eve's) is not the operator's or root's, in a directory that "
       "others may write in, and is not read for the night's settings: remove it, and let the "
       "operator write it"},
      {"another user's settings where only the operator writes",
       {{"/board/TOLVARE.CFG", kEvesFile}},
       false,
       "TOLVARE.CFG",
       NameUse::kSettings,
       NameStatus::kOk,
       "",
       "/board/TOLVARE.CFG"},
      // Twins: in every directory, the exact spelling too.
      {"twin files",
       {{"/board/BULLET2.BBS", kEvesFile}, {"/board/bullet2.bbs", kFile}},
       false,
       "BULLET2.BBS",
       NameUse::kRead,
       NameStatus::kTwin,
       "/board/BULLET2.BBS (user eve's) and /board/bullet2.bbs (user op's)" + std::string(kTwins)},
      {"twin directories",
       {{"/board/FILES", kEvesLink}, {"/board/files", kDir}},
       false,
       "FILES\\NEWS.ZIP",
       NameUse::kWrite,
       NameStatus::kTwin,
       "/board/FILES (user eve's) and /board/files (user op's)" + std::string(kTwins)},
      {"twin archives",
       {{"/board/NEWS.ZIP", kFile}, {"/board/news.zip", kEvesLink}},
       true,
       "NEWS.ZIP",
       NameUse::kWrite,
       NameStatus::kTwin,
       "/board/NEWS.ZIP (user op's) and /board/news.zip (user eve's)" + std::string(kTwins)},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, Node> nodes = c.tree;
    nodes.emplace("/board", c.shared_board ? kSharedDir : kDir);
    Tree tree(nodes);
    const ResolvedName resolved = resolve_dos_name(c.written, LastComponent::kFile, tree, c.use);
    EXPECT_EQ(resolved.status, c.status);
    EXPECT_EQ(refusal_cause(resolved.refusal), c.cause);
    if (!c.path.empty()) {
      EXPECT_EQ(resolved.path, c.path);
    }
  }
}

// The current directory's own components are the system's spelling of a
// real directory: another user's shared directory on the way is no twin
// or link of the night's.
TEST(SharedHostRule, TheCurrentDirectoryIsNotJudged) {
  Tree tree({{"/board", kSharedDir}, {"/BOARD", {Node::kDirectory, Owner::kOther, true}}});
  const ResolvedName resolved = resolve_dos_name("TOLVARE.CFG", LastComponent::kFile, tree);
  EXPECT_EQ(resolved.status, NameStatus::kOk);
  EXPECT_EQ(resolved.path, "/board/TOLVARE.CFG");
  // Named from the root, the same directory is.
  EXPECT_EQ(resolve_dos_name("/board/TOLVARE.CFG", LastComponent::kFile, tree).status,
            NameStatus::kTwin);
}

TEST(SharedHostRule, APatternsChoiceRefusesTwinsAndOtherUsersLinks) {
  Tree tree({{"/board", kSharedDir},
             {"/board/BULLET1.BBS", kFile},
             {"/board/BULLET2.BBS", kEvesFile},
             {"/board/bullet2.bbs", kFile},
             {"/board/BULLET3.BBS", kEvesLink},
             {"/board/BULLET4.BBS", kLink},
             {"/board/BULLET5.BBS", {Node::kDangling}},
             {"/board/BULLET6.BBS", kEvesFile}});
  const std::vector<std::string> chosen = {"BULLET1.BBS", "bullet2.bbs", "BULLET3.BBS",
                                           "BULLET4.BBS", "BULLET2.BBS", "BULLET5.BBS",
                                           "BULLET6.BBS"};
  std::vector<std::pair<Refusal::Kind, std::string>> refused;
  for (const Refusal& r : refuse_chosen(tree, "/board", chosen, NameUse::kRead)) {
    refused.emplace_back(r.kind, r.entry);
  }
  const std::vector<std::pair<Refusal::Kind, std::string>> wanted = {
      {Refusal::Kind::kTwin, "/board/BULLET2.BBS"},
      {Refusal::Kind::kTwin, "/board/bullet2.bbs"},
      {Refusal::Kind::kOthersLink, "/board/BULLET3.BBS"},
  };
  EXPECT_EQ(refused, wanted);

  // Where only the operator writes, twins alone.
  Tree private_tree({{"/board", kDir},
                     {"/board/BULLET2.BBS", kFile},
                     {"/board/bullet2.bbs", kFile},
                     {"/board/BULLET3.BBS", kEvesLink}});
  std::set<std::string> private_refused;
  for (const Refusal& r :
       refuse_chosen(private_tree, "/board", {"BULLET2.BBS", "bullet2.bbs", "BULLET3.BBS"},
                     NameUse::kWrite)) {
    private_refused.insert(r.entry);
  }
  EXPECT_EQ(private_refused, (std::set<std::string>{"/board/BULLET2.BBS", "/board/bullet2.bbs"}));

  // Erasing them, another user's file is refused too.
  std::set<std::string> erased_refused;
  for (const Refusal& r : refuse_chosen(tree, "/board", chosen, NameUse::kWrite)) {
    erased_refused.insert(r.entry);
  }
  EXPECT_EQ(erased_refused, (std::set<std::string>{"/board/BULLET2.BBS", "/board/bullet2.bbs",
                                                   "/board/BULLET3.BBS", "/board/BULLET6.BBS"}));
}

}  // namespace
}  // namespace tolvare
