// The docs' command lines, checked where that is cheap: the flags the agent's
// -help lists against the flag table of docs/manual/command-line.md (both
// ways), every `make TARGET` the docs give against the Makefile's rules, and
// every relative link (and its #anchor) against the files and headings it
// points at. A flag added without its manual row, a renamed make target or a
// moved page fails here instead of in a reader's shell.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "testutil/testutil.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using strandel::itest::Proc;
using strandel::itest::ReadFile;
using strandel::itest::SplitLines;

const fs::path kSource = STRANDEL_SOURCE_DIR;

std::string Join(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

std::set<std::string> Minus(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::set<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

// The flag names (without the dash) the usage text lists: one
// "  -name bool|string" line per flag, its help text on the next line.
std::set<std::string> UsageFlags(const std::string& usage) {
  static const std::regex kLine(R"(^  -([A-Za-z0-9][A-Za-z0-9-]*) (bool|string)$)");
  std::set<std::string> flags;
  for (const auto& l : SplitLines(usage)) {
    std::smatch m;
    if (std::regex_match(l, m, kLine)) flags.insert(m[1]);
  }
  return flags;
}

// The flags named in the first column of the table under `heading` (every
// `-name` in backquotes there; one row may name several).
std::set<std::string> TableFlags(const std::string& markdown, const std::string& heading) {
  static const std::regex kFlag("`-([A-Za-z0-9][A-Za-z0-9-]*)`");
  std::set<std::string> flags;
  bool inSection = false;
  bool inTable = false;
  for (const auto& l : SplitLines(markdown)) {
    if (l.rfind("#", 0) == 0) {
      if (inSection) break;
      inSection = l == heading;
      continue;
    }
    if (!inSection) continue;
    if (l.rfind("|", 0) != 0) {
      if (inTable) break;  // the first table of the section only
      continue;
    }
    inTable = true;
    const size_t end = l.find('|', 1);
    const std::string first = l.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    for (std::sregex_iterator it(first.begin(), first.end(), kFlag), stop; it != stop; ++it) {
      flags.insert((*it)[1]);
    }
  }
  return flags;
}

// README.md, CONTRIBUTING.md and every page under docs/.
std::vector<fs::path> DocFiles() {
  std::vector<fs::path> files{kSource / "README.md", kSource / "CONTRIBUTING.md"};
  for (const auto& e : fs::recursive_directory_iterator(kSource / "docs")) {
    if (e.is_regular_file() && e.path().extension() == ".md") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Relative(const fs::path& p) { return fs::relative(p, kSource).string(); }

// The text a reader would type: fenced code blocks and `code spans`.
std::vector<std::string> CodeTexts(const std::string& markdown) {
  std::vector<std::string> out;
  bool fenced = false;
  static const std::regex kSpan("`([^`]+)`");
  for (const auto& l : SplitLines(markdown)) {
    if (l.rfind("```", 0) == 0) {
      fenced = !fenced;
      continue;
    }
    if (fenced) {
      out.push_back(l);
      continue;
    }
    for (std::sregex_iterator it(l.begin(), l.end(), kSpan), stop; it != stop; ++it) out.push_back((*it)[1]);
  }
  return out;
}

// The Makefile's rule names, pattern rules with their '%'.
std::vector<std::string> MakeRules() {
  static const std::regex kRule(R"(^([A-Za-z0-9_%.-]+)\s*:([^=]|$))");
  std::vector<std::string> rules;
  for (const auto& l : SplitLines(ReadFile((kSource / "Makefile").string()))) {
    std::smatch m;
    if (std::regex_search(l, m, kRule)) rules.push_back(m[1]);
  }
  return rules;
}

bool MatchesRule(const std::string& target, const std::string& rule) {
  const size_t pct = rule.find('%');
  if (pct == std::string::npos) return target == rule;
  const std::string pre = rule.substr(0, pct);
  const std::string post = rule.substr(pct + 1);
  return target.size() > pre.size() + post.size() && target.compare(0, pre.size(), pre) == 0 &&
         target.compare(target.size() - post.size(), post.size(), post) == 0;
}

// A heading's anchor as the usual Markdown renderers make it: lower case,
// punctuation dropped, blanks turned into '-'.
std::string Anchor(const std::string& heading) {
  std::string out;
  for (unsigned char c : heading) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      out += '-';
    } else if (c >= 0x80) {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::set<std::string> Anchors(const std::string& markdown) {
  std::set<std::string> anchors;
  bool fenced = false;
  for (const auto& l : SplitLines(markdown)) {
    if (l.rfind("```", 0) == 0) fenced = !fenced;
    if (fenced || l.rfind("#", 0) != 0) continue;
    const size_t text = l.find_first_not_of('#');
    if (text == std::string::npos || l[text] != ' ') continue;
    anchors.insert(Anchor(l.substr(text + 1)));
  }
  return anchors;
}

TEST(DocsTest, HelpFlagsMatchTheCommandLineManual) {
  strandel::testing::TempDir work;
  Proc help({STRANDEL_BIN, "-help"}, work.Path(), {}, false);
  ASSERT_EQ(help.Wait(10s), 0) << help.Err();
  const std::set<std::string> listed = UsageFlags(help.Err());
  // The usage format itself: a parser that found nothing proves nothing.
  ASSERT_GE(listed.size(), 10u) << "cannot read the flags from -help:\n" << help.Err();
  ASSERT_TRUE(listed.count("config")) << help.Err();

  const fs::path manual = kSource / "docs/manual/command-line.md";
  const std::set<std::string> documented = TableFlags(ReadFile(manual.string()), "## Flags");
  ASSERT_FALSE(documented.empty()) << "no flag table under \"## Flags\" in " << manual;

  EXPECT_EQ(Minus(listed, documented), std::set<std::string>{})
      << "listed by strandel -help but missing from the flag table of " << Relative(manual) << ": "
      << Join(Minus(listed, documented));
  EXPECT_EQ(Minus(documented, listed), std::set<std::string>{})
      << "in the flag table of " << Relative(manual)
      << " but not listed by strandel -help: " << Join(Minus(documented, listed));
}

TEST(DocsTest, EveryMakeTargetInTheDocsIsAMakefileRule) {
  const std::vector<std::string> rules = MakeRules();
  ASSERT_FALSE(rules.empty());
  static const std::regex kMakeCall(R"((^|[\s;&|(])make ([a-z][a-z0-9_-]*))");
  size_t seen = 0;
  for (const auto& file : DocFiles()) {
    for (const auto& code : CodeTexts(ReadFile(file.string()))) {
      for (std::sregex_iterator it(code.begin(), code.end(), kMakeCall), stop; it != stop; ++it) {
        const std::string target = (*it)[2];
        ++seen;
        const bool known = std::any_of(rules.begin(), rules.end(),
                                       [&](const std::string& r) { return MatchesRule(target, r); });
        EXPECT_TRUE(known) << Relative(file) << ": `make " << target << "` is not a rule of the Makefile";
      }
    }
  }
  // README's two commands at least.
  EXPECT_GE(seen, 2u);
}

TEST(DocsTest, RelativeLinksReachTheirFilesAndHeadings) {
  static const std::regex kLink(R"(\]\(([^)\s]+)\))");
  size_t checked = 0;
  for (const auto& file : DocFiles()) {
    const std::string text = ReadFile(file.string());
    for (std::sregex_iterator it(text.begin(), text.end(), kLink), stop; it != stop; ++it) {
      const std::string to = (*it)[1];
      if (to.find("://") != std::string::npos || to.rfind("mailto:", 0) == 0) continue;
      const size_t hash = to.find('#');
      const std::string path = to.substr(0, hash);
      const fs::path target = path.empty() ? file : (file.parent_path() / path).lexically_normal();
      ++checked;
      if (!fs::exists(target)) {
        ADD_FAILURE() << Relative(file) << ": link " << to << " points at a missing file";
        continue;
      }
      if (hash == std::string::npos || target.extension() != ".md") continue;
      const std::string anchor = to.substr(hash + 1);
      EXPECT_TRUE(Anchors(ReadFile(target.string())).count(anchor))
          << Relative(file) << ": link " << to << " names no heading of " << Relative(target);
    }
  }
  EXPECT_GT(checked, 10u);
}

}  // namespace
