// Reading `uci show` output without a shell pipeline.

#include <string>
#include <string_view>
#include <vector>

#include "executor/internal.h"

namespace strandel::executor {

std::vector<UciShowEntry> ParseUciShow(std::string_view text) {
  std::vector<UciShowEntry> entries;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    // The key ("pkg.section" or "pkg.section.option") holds neither '=' nor
    // quotes; a line without '=' is not an entry.
    const size_t keyEnd = text.find_first_of("=\n", i);
    if (keyEnd == std::string_view::npos) break;
    const std::string_view key = text.substr(i, keyEnd - i);
    i = keyEnd + 1;
    if (text[keyEnd] != '=') continue;

    // The value runs to the first line break outside quotes: uci quotes
    // every value as '...' (a quote inside as '\''), so a value may hold
    // line breaks, blanks, '=' and '.'. Blanks outside quotes separate the
    // elements of a list; a section's type is written without quotes.
    std::vector<std::string> values;
    std::string cur;
    bool have = false;
    bool quoted = false;
    while (i < n) {
      const char c = text[i];
      if (quoted) {
        if (c == '\'') {
          quoted = false;
        } else {
          cur.push_back(c);
        }
        ++i;
        continue;
      }
      if (c == '\n') {
        ++i;
        break;
      }
      if (c == '\'') {
        quoted = true;
        have = true;
      } else if (c == '\\' && i + 1 < n && text[i + 1] != '\n') {
        cur.push_back(text[++i]);
        have = true;
      } else if (c == ' ') {
        if (have) values.push_back(std::move(cur));
        cur.clear();
        have = false;
      } else {
        cur.push_back(c);
        have = true;
      }
      ++i;
    }
    if (have) values.push_back(std::move(cur));

    const size_t dot1 = key.find('.');
    if (dot1 == std::string_view::npos) continue;
    const std::string_view rest = key.substr(dot1 + 1);
    const size_t dot2 = rest.find('.');
    UciShowEntry e;
    e.section = std::string(rest.substr(0, dot2));
    if (dot2 != std::string_view::npos) e.option = std::string(rest.substr(dot2 + 1));
    e.values = std::move(values);
    if (!e.section.empty()) entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<UciShowEntry> UciShow(const base::ProcessRunner& runner, const std::string& package) {
  base::Command cmd;
  cmd.argv = {"uci", "-q", "show", package};
  cmd.captureStdout = true;
  const base::ProcessResult r = runner.Run(cmd);
  if (!r.Success()) return {};
  return ParseUciShow(r.out);
}

}  // namespace strandel::executor
