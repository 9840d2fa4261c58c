#include "app/flags.h"

#include "base/format.h"

namespace strandel::app {

bool ParseBoolText(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

void FlagSet::String(const std::string& name, std::string* target, const std::string& def,
                     const std::string& help) {
  *target = def;
  Flag f;
  f.text = target;
  f.def = def;
  f.help = help;
  flags_[name] = f;
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, const std::string& help) {
  *target = def;
  Flag f;
  f.isBool = true;
  f.flag = target;
  f.def = def ? "true" : "false";
  f.help = help;
  flags_[name] = f;
}

FlagSet::Result FlagSet::Parse(const std::vector<std::string>& args) {
  Result res;
  size_t i = 0;
  auto fail = [&](std::string msg) {
    res.outcome = Outcome::kError;
    res.error = std::move(msg);
    return res;
  };
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name.resize(eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        res.outcome = Outcome::kHelp;
        return res;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      if (!hasValue) {
        *f.flag = true;
      } else if (!ParseBoolText(value, *f.flag)) {
        return fail("invalid boolean value " + base::Quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *f.text = value;
  }
  res.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return res;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + program_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name + (f.isBool ? " bool" : " string") + "\n    \t" + f.help;
    if (f.isBool ? f.def == "true" : !f.def.empty()) {
      out += " (default " + (f.isBool ? f.def : base::Quote(f.def)) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace strandel::app
