#pragma once

// JSON reading and writing conventions shared by every module.
//
// Reading: Boost.JSON builds a DOM; the small decoders below then apply the
// agent's rules: keys match without regard to ASCII letter case (the last
// matching member wins, as a later key overwrites an earlier one), unknown
// keys are ignored, null or absence leaves the target unchanged, and a value
// of the wrong type is an error that rejects the whole document.
//
// Writing: one canonical writer for every byte the agent emits. Objects are
// written in insertion order (records insert their fields in declared order;
// free-form maps are sorted with SortKeys), strings escape < > & U+2028
// U+2029, invalid UTF-8 becomes \ufffd, numbers use the shortest
// round-trip form.

#include <array>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace strandel::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;
using base::Error;
using base::Result;
using base::Status;

// Deepest nesting of arrays and objects accepted by Parse; deeper input is
// an error, not a crash. Every pass over a value (copy, destruction, writer,
// key sorting, the decoders) recurses once per level, and pushed values are
// handled on threads with small stacks (128 KiB with musl on the devices), so
// the bound is what a controller plausibly sends: its deepest documents
// nest under ten levels.
inline constexpr unsigned kMaxDepth = 64;

// Parses one JSON text (trailing white space allowed, nothing else).
// Errors read like "invalid character 'x' looking for beginning of value".
Result<Value> Parse(std::string_view text);

// Converts every integer in a free-form value to a double, as free-form
// numbers are 64-bit floating-point values everywhere in the agent.
void NumbersToDoubles(Value& v);

// Sorts the keys of every object in v (recursively) by their bytes.
void SortKeys(Value& v);
// o as a value, its keys sorted at every level.
Value Sorted(Object o);
// A string value (a bare const char* would otherwise become a bool).
inline Value Text(std::string_view s) { return Value(s); }

// Compact canonical form, no trailing newline.
std::string Write(const Value& v);
// Indented with two blanks per level, "key": value, empty containers as {} / [].
std::string WriteIndented(const Value& v);
// Appends s as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);
// Shortest round-trip text of a double: 1, 1.5, 1e-7, 1e+21, 123456789012.
std::string FormatNumber(double d);
// The same, appended to `out` without a temporary.
void AppendNumber(std::string& out, double d);
// The shortest decimal digits that read back as a finite double d, as
// ±d.ddd × 10^exponent: -1.5e-07 is {negative, "15", -7}, 0 is {"0", 0}.
struct Decimal {
  bool negative = false;
  std::array<char, 17> digits{};  // a double needs at most 17
  size_t count = 0;
  int exponent = 0;
  std::string_view Digits() const { return {digits.data(), count}; }
};
Decimal ShortestDecimal(double d);
// d.ddd followed by "e", the exponent's sign and at least `minExponentDigits`
// digits: 1.5e-7 (1), 1.5e-07 (2).
void AppendScientific(std::string& out, const Decimal& dec, int minExponentDigits);
// The same number written out without an exponent: 0.00015, 1500, 1.5.
void AppendPlain(std::string& out, const Decimal& dec);
// Decimal digits of an integer, appended to `out`.
template <class Int>
void AppendInteger(std::string& out, Int n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Writes one value's compact canonical text piece by piece, byte for byte
// what Write gives for the same tree, without building the tree: for
// documents made afresh many times a second (a fleet's telemetry). The
// caller keeps the nesting right; the writer places the commas.
//   TextWriter w(out);
//   w.BeginObject().Key("a").Int(1).Key("b").BeginArray().String("x").EndArray().EndObject();
class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) {}

  TextWriter& BeginObject() { return Open('{'); }
  TextWriter& EndObject() { return Close('}'); }
  TextWriter& BeginArray() { return Open('['); }
  TextWriter& EndArray() { return Close(']'); }
  // An object member's name; its value comes next.
  TextWriter& Key(std::string_view key);
  TextWriter& String(std::string_view s);
  TextWriter& Int(int64_t n);
  TextWriter& Double(double d);
  TextWriter& Bool(bool b) { return Raw(b ? "true" : "false"); }
  TextWriter& Null() { return Raw("null"); }
  // A value already written as compact canonical text.
  TextWriter& Raw(std::string_view text);
  // A tree, as Write writes it.
  TextWriter& Tree(const Value& v);

 private:
  void Separate() {
    if (comma_) out_.push_back(',');
  }
  TextWriter& Open(char c);
  TextWriter& Close(char c);

  std::string& out_;
  bool comma_ = false;  // a value came last at this level
};

// Name of a value's JSON type as used in error texts: "string", "number",
// "bool", "object", "array", "null".
std::string_view TypeName(const Value& v);

// ---- typed decoding -------------------------------------------------------

// The member whose key equals name without regard to ASCII case; the last
// such member when several match. nullptr when absent.
const Value* Find(const Object& obj, std::string_view name);

// Each Read* leaves `out` unchanged when v is null or nullptr and returns an
// error naming `field` when v has the wrong type or does not fit.
Status ReadString(const Value* v, std::string_view field, std::string& out);
Status ReadBool(const Value* v, std::string_view field, bool& out);
Status ReadInt32(const Value* v, std::string_view field, int32_t& out);
Status ReadInt64(const Value* v, std::string_view field, int64_t& out);
Status ReadDouble(const Value* v, std::string_view field, double& out);
Status ReadStringList(const Value* v, std::string_view field, std::vector<std::string>& out);
Status ReadDoubleList(const Value* v, std::string_view field, std::vector<double>& out);
// Requires an object (or null/absent, which yields nullptr in out).
Status ReadObject(const Value* v, std::string_view field, const Object*& out);
// Requires an array (or null/absent, which yields nullptr in out).
Status ReadArray(const Value* v, std::string_view field, const Array*& out);

// The error every Read* returns for a wrong type or an integer out of range.
// It names the field, the value's JSON type and the wanted type, never the
// value itself: the field may hold a secret.
Error TypeError(const Value& v, std::string_view field, std::string_view wanted);

// Free-form number helpers (lenient: non-numbers give fallback).
bool IsNumber(const Value& v);
double AsDouble(const Value& v);

}  // namespace strandel::json
