#pragma once

// A command-line parser that behaves like the usual single-dash flag
// convention: "-name", "--name", "-name=value", "-name value" for text
// flags, "-name" or "-name=true|false" for booleans; parsing stops at the
// first argument that is not a flag (or after "--").

#include <map>
#include <string>
#include <vector>

namespace strandel::app {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(const std::string& name, std::string* target, const std::string& def, const std::string& help);
  void Bool(const std::string& name, bool* target, bool def, const std::string& help);

  enum class Outcome { kOk, kHelp, kError };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string error;              // for kError
    std::vector<std::string> rest;  // arguments after the flags
  };
  // Sets the targets of the flags named in args (without the program name).
  Result Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every flag in name order with its kind, help
  // text and a non-empty default.
  std::string Usage() const;

 private:
  struct Flag {
    bool isBool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string def;
    std::string help;
  };
  std::string program_;
  std::map<std::string, Flag> flags_;
};

// Accepts the boolean spellings 1 t T TRUE true True 0 f F FALSE false False.
bool ParseBoolText(const std::string& s, bool& out);

}  // namespace strandel::app
