#include "base/json.h"

#include <algorithm>
#include <array>
#include <boost/json/detail/ryu/ryu.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/parser.hpp>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/text.h"

namespace strandel::json {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2) ? 3 : 0;
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (b0 == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;  // no surrogates
  if (b0 == 0xF0) return cont(1, 0x90, 0xBF) && cont(2) && cont(3) ? 4 : 0;
  if (b0 >= 0xF1 && b0 <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (b0 == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendValue(std::string& out, const Value& v, int indent, int depth);

// Characters written as they are: printable ASCII other than the quote, the
// backslash and the three HTML-sensitive ones. A table: long texts (a
// report's base64 output, quoted twice per frame) are scanned a byte at a
// time, and one load beats seven comparisons.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[static_cast<size_t>(c)] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

constexpr bool IsPlain(unsigned char c) { return kPlain[c]; }

void Newline(std::string& out, int indent, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
}

void AppendObject(std::string& out, const Object& o, int indent, int depth) {
  if (o.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& kv : o) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) Newline(out, indent, depth + 1);
    AppendQuoted(out, std::string_view(kv.key().data(), kv.key().size()));
    out.push_back(':');
    if (indent > 0) out.push_back(' ');
    AppendValue(out, kv.value(), indent, depth + 1);
  }
  if (indent > 0) Newline(out, indent, depth);
  out.push_back('}');
}

void AppendArray(std::string& out, const Array& a, int indent, int depth) {
  if (a.empty()) {
    out.append("[]");
    return;
  }
  out.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.push_back(',');
    first = false;
    if (indent > 0) Newline(out, indent, depth + 1);
    AppendValue(out, e, indent, depth + 1);
  }
  if (indent > 0) Newline(out, indent, depth);
  out.push_back(']');
}

void AppendValue(std::string& out, const Value& v, int indent, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out.append("null");
      break;
    case boost::json::kind::bool_:
      out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      AppendInteger(out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendInteger(out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      AppendNumber(out, v.get_double());
      break;
    case boost::json::kind::string:
      AppendQuoted(out, std::string_view(v.get_string().data(), v.get_string().size()));
      break;
    case boost::json::kind::array:
      AppendArray(out, v.get_array(), indent, depth);
      break;
    case boost::json::kind::object:
      AppendObject(out, v.get_object(), indent, depth);
      break;
  }
}

std::string FieldText(std::string_view field) { return std::string(field); }

}  // namespace

Result<Value> Parse(std::string_view text) {
  boost::json::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Invalid UTF-8 inside strings is kept and written back as \ufffd, as a
  // lenient reader would; rejecting the whole document for it helps nobody.
  opt.allow_invalid_utf8 = true;
  // boost::json::parse() hands the parser a plain unsigned char stack buffer
  // and constructs values (which hold doubles) inside it. On 32-bit MIPS a
  // double needs 8-byte alignment, so a buffer that happens to sit at a
  // 4-byte boundary makes the double store trap (SIGBUS under qemu, a slow
  // kernel fix-up on a device). Giving the parser an aligned buffer avoids it.
  alignas(Value) unsigned char temp[2048];
  boost::json::parser parser(boost::json::storage_ptr(), opt, temp, sizeof temp);
  boost::system::error_code ec;
  parser.write(text.data(), text.size(), ec);
  Value v;
  if (!ec) v = parser.release();
  if (ec) {
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("unexpected end of JSON input");
    }
    return Error(ec.message());
  }
  return v;
}

void NumbersToDoubles(Value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      v = static_cast<double>(v.get_int64());
      break;
    case boost::json::kind::uint64:
      v = static_cast<double>(v.get_uint64());
      break;
    case boost::json::kind::array:
      for (auto& e : v.get_array()) NumbersToDoubles(e);
      break;
    case boost::json::kind::object:
      for (auto& kv : v.get_object()) NumbersToDoubles(kv.value());
      break;
    default:
      break;
  }
}

Value Sorted(Object o) {
  Value v(std::move(o));
  SortKeys(v);
  return v;
}

void SortKeys(Value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) SortKeys(e);
    return;
  }
  if (!v.is_object()) return;
  Object& o = v.get_object();
  std::vector<std::pair<std::string, Value>> members;
  members.reserve(o.size());
  for (auto& kv : o) {
    SortKeys(kv.value());
    members.emplace_back(std::string(kv.key()), std::move(kv.value()));
  }
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Object sorted(o.storage());
  sorted.reserve(members.size());
  for (auto& m : members) sorted.emplace(m.first, std::move(m.second));
  o = std::move(sorted);
}

std::string Write(const Value& v) {
  std::string out;
  AppendValue(out, v, 0, 0);
  return out;
}

TextWriter& TextWriter::Open(char c) {
  Separate();
  out_.push_back(c);
  comma_ = false;
  return *this;
}

TextWriter& TextWriter::Close(char c) {
  out_.push_back(c);
  comma_ = true;
  return *this;
}

TextWriter& TextWriter::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_.push_back(':');
  comma_ = false;
  return *this;
}

TextWriter& TextWriter::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  comma_ = true;
  return *this;
}

TextWriter& TextWriter::Int(int64_t n) {
  Separate();
  AppendInteger(out_, n);
  comma_ = true;
  return *this;
}

TextWriter& TextWriter::Double(double d) {
  Separate();
  AppendNumber(out_, d);
  comma_ = true;
  return *this;
}

TextWriter& TextWriter::Raw(std::string_view text) {
  Separate();
  out_.append(text);
  comma_ = true;
  return *this;
}

TextWriter& TextWriter::Tree(const Value& v) {
  Separate();
  AppendValue(out_, v, 0, 0);
  comma_ = true;
  return *this;
}

std::string WriteIndented(const Value& v) {
  std::string out;
  AppendValue(out, v, 2, 0);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters (nearly all of most texts) go in one append.
    size_t run = i;
    while (run < s.size() && IsPlain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        case '\b':
          out.append("\\b");
          break;
        case '\f':
          out.append("\\f");
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append("\\ufffd");
      ++i;
      continue;
    }
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const auto b2 = static_cast<unsigned char>(s[i + 2]);
      if (b2 == 0xA8 || b2 == 0xA9) {
        out.append(b2 == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        continue;
      }
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out.push_back('"');
}

Decimal ShortestDecimal(double d) {
  char text[32];
#if defined(_LIBCPP_VERSION)
  // libc++ keeps floating-point to_chars in one object with its
  // fixed-precision overloads, and linking it puts their ~110 KB of tables
  // into a static executable. Boost.JSON carries a shortest round-trip
  // writer of its own (Ryu) that gives the same digits: "-1.5E-7", "0E0".
  const int n = boost::json::detail::ryu::d2s_buffered_n(d, text);
#else
  // libstdc++'s to_chars is in the shared library the build links anyway:
  // "-1.5e-07", "0e+00".
  const auto r = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
  const int n = static_cast<int>(r.ptr - text);
#endif
  Decimal dec;
  int i = 0;
  if (text[i] == '-') {
    dec.negative = true;
    ++i;
  }
  for (; i < n && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] != '.' && dec.count < dec.digits.size()) dec.digits[dec.count++] = text[i];
  }
  if (++i < n && text[i] == '+') ++i;
  if (i < n) (void)std::from_chars(text + i, text + n, dec.exponent);
  return dec;
}

void AppendScientific(std::string& out, const Decimal& dec, int minExponentDigits) {
  const std::string_view digits = dec.Digits();
  if (dec.negative) out.push_back('-');
  out.append(digits.substr(0, 1));
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits.substr(1));
  }
  out.push_back('e');
  out.push_back(dec.exponent < 0 ? '-' : '+');
  const int exp = dec.exponent < 0 ? -dec.exponent : dec.exponent;
  for (int width = exp < 10 ? 1 : exp < 100 ? 2 : 3; width < minExponentDigits; ++width) out.push_back('0');
  AppendInteger(out, exp);
}

void AppendPlain(std::string& out, const Decimal& dec) {
  const std::string_view lead = dec.Digits().substr(0, 1);
  const std::string_view fraction = dec.Digits().substr(1);
  if (dec.negative) out.push_back('-');
  const size_t nFraction = fraction.size();
  if (dec.exponent >= 0) {
    const size_t shift = static_cast<size_t>(dec.exponent);
    out.append(lead);
    if (shift >= nFraction) {
      out.append(fraction);
      out.append(shift - nFraction, '0');
    } else {
      out.append(fraction.substr(0, shift));
      out.push_back('.');
      out.append(fraction.substr(shift));
    }
  } else {
    out.append("0.");
    out.append(static_cast<size_t>(-dec.exponent - 1), '0');
    out.append(lead);
    out.append(fraction);
  }
}

void AppendNumber(std::string& out, double d) {
  if (std::isnan(d) || std::isinf(d)) {
    out.append("null");
    return;
  }
  // Plain decimals from 1e-6 up to 1e21; beyond, an exponent with the
  // digits it needs and no leading zero: 1e-7, 1e+21. Integral doubles from
  // 2^53 on keep their shortest digits and zeros after them, never every
  // binary digit (18446744073709552000, not 18446744073709551616).
  const Decimal dec = ShortestDecimal(d);
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendScientific(out, dec, 1);
    return;
  }
  AppendPlain(out, dec);
}

std::string FormatNumber(double d) {
  std::string s;
  AppendNumber(s, d);
  return s;
}

std::string_view TypeName(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

const Value* Find(const Object& obj, std::string_view name) {
  const Value* found = nullptr;
  for (const auto& kv : obj) {
    if (base::EqualFold(std::string_view(kv.key().data(), kv.key().size()), name)) {
      found = &kv.value();
    }
  }
  return found;
}

Error TypeError(const Value& v, std::string_view field, std::string_view wanted) {
  // Only the JSON type of the offending value: it may be a numeric RADIUS
  // secret or password hash, and this text ends up in logs.
  return Error("json: cannot unmarshal " + std::string(TypeName(v)) + " into field " + FieldText(field) +
               " of type " + std::string(wanted));
}

Status ReadString(const Value* v, std::string_view field, std::string& out) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return TypeError(*v, field, "string");
  out.assign(v->get_string().data(), v->get_string().size());
  return base::Ok();
}

Status ReadBool(const Value* v, std::string_view field, bool& out) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_bool()) return TypeError(*v, field, "bool");
  out = v->get_bool();
  return base::Ok();
}

namespace {
template <class Int>
Status ReadInteger(const Value* v, std::string_view field, Int& out, std::string_view name) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (v->is_int64()) {
    const int64_t x = v->get_int64();
    if (x >= static_cast<int64_t>(std::numeric_limits<Int>::min()) &&
        x <= static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(x);
      return base::Ok();
    }
  } else if (v->is_uint64()) {
    const uint64_t x = v->get_uint64();
    if (x <= static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      out = static_cast<Int>(x);
      return base::Ok();
    }
  }
  return TypeError(*v, field, name);
}
}  // namespace

Status ReadInt32(const Value* v, std::string_view field, int32_t& out) {
  return ReadInteger<int32_t>(v, field, out, "int32");
}

Status ReadInt64(const Value* v, std::string_view field, int64_t& out) {
  return ReadInteger<int64_t>(v, field, out, "int64");
}

Status ReadDouble(const Value* v, std::string_view field, double& out) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_number()) return TypeError(*v, field, "float64");
  out = AsDouble(*v);
  return base::Ok();
}

Status ReadStringList(const Value* v, std::string_view field, std::vector<std::string>& out) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return TypeError(*v, field, "[]string");
  std::vector<std::string> list;
  list.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    std::string s;
    if (auto st = ReadString(&e, field, s); !st) return st;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return base::Ok();
}

Status ReadDoubleList(const Value* v, std::string_view field, std::vector<double>& out) {
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return TypeError(*v, field, "[]float64");
  std::vector<double> list;
  list.reserve(v->get_array().size());
  for (const auto& e : v->get_array()) {
    double d = 0;
    if (auto st = ReadDouble(&e, field, d); !st) return st;
    list.push_back(d);
  }
  out = std::move(list);
  return base::Ok();
}

Status ReadObject(const Value* v, std::string_view field, const Object*& out) {
  out = nullptr;
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_object()) return TypeError(*v, field, "object");
  out = &v->get_object();
  return base::Ok();
}

Status ReadArray(const Value* v, std::string_view field, const Array*& out) {
  out = nullptr;
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_array()) return TypeError(*v, field, "array");
  out = &v->get_array();
  return base::Ok();
}

bool IsNumber(const Value& v) { return v.is_number(); }

double AsDouble(const Value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return 0;
}

}  // namespace strandel::json
