#include "base/format.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace strandel::base {
namespace {

// Writes v/10^prec with trailing zeros of the fraction removed.
std::string FixedFraction(uint64_t v, int prec) {
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string s = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

size_t Utf8Len(std::string_view s, size_t i, uint32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i + k >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return b >= lo && b <= hi;
  };
  auto c = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) {
    cp = ((b0 & 0x1Fu) << 6) | c(1);
    return 2;
  }
  if (b0 == 0xE0 && cont(1, 0xA0) && cont(2)) {
    cp = ((b0 & 0x0Fu) << 12) | (c(1) << 6) | c(2);
    return 3;
  }
  if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) && cont(1) && cont(2)) {
    cp = ((b0 & 0x0Fu) << 12) | (c(1) << 6) | c(2);
    return 3;
  }
  if (b0 == 0xED && cont(1, 0x80, 0x9F) && cont(2)) {
    cp = ((b0 & 0x0Fu) << 12) | (c(1) << 6) | c(2);
    return 3;
  }
  if (b0 == 0xF0 && cont(1, 0x90) && cont(2) && cont(3)) {
    cp = ((b0 & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    return 4;
  }
  if (b0 >= 0xF1 && b0 <= 0xF3 && cont(1) && cont(2) && cont(3)) {
    cp = ((b0 & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    return 4;
  }
  if (b0 == 0xF4 && cont(1, 0x80, 0x8F) && cont(2) && cont(3)) {
    cp = ((b0 & 0x07u) << 18) | (c(1) << 12) | (c(2) << 6) | c(3);
    return 4;
  }
  return 0;
}

void AppendV(std::string& out, const json::Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "<nil>";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      out += FormatFloatG(json::AsDouble(v));
      break;
    case boost::json::kind::string:
      out.append(v.get_string().data(), v.get_string().size());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ' ';
        first = false;
        AppendV(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> kvs;
      for (const auto& kv : v.get_object()) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      out += "map[";
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) out += ' ';
        first = false;
        out.append(kv->key().data(), kv->key().size());
        out += ':';
        AppendV(out, kv->value());
      }
      out += ']';
      break;
    }
  }
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  const uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string s;
  if (u < 1000000000ULL) {
    if (u < 1000ULL)
      s = std::to_string(u) + "ns";
    else if (u < 1000000ULL)
      s = FixedFraction(u, 3) + "µs";
    else
      s = FixedFraction(u, 6) + "ms";
  } else {
    const uint64_t secNs = u % 60000000000ULL;
    const uint64_t totalMin = u / 60000000000ULL;
    const uint64_t hours = totalMin / 60;
    const uint64_t mins = totalMin % 60;
    s = FixedFraction(secNs, 9) + "s";
    if (totalMin > 0) s = std::to_string(mins) + "m" + s;
    if (hours > 0) s = std::to_string(hours) + "h" + s;
  }
  return neg ? "-" + s : s;
}

std::string FormatFloatG(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // %v of a float64 is %g with the shortest digits: the exponent form below
  // 1e-4 and from 1e+06 on (a JSON number 123456789 prints as 1.23456789e+08).
  const json::Decimal dec = json::ShortestDecimal(d);
  std::string out;
  if (dec.exponent < -4 || dec.exponent >= 6) {
    json::AppendScientific(out, dec, 2);
  } else {
    json::AppendPlain(out, dec);
  }
  return out;
}

std::string FormatValue(const json::Value& v) {
  std::string out;
  AppendV(out, v);
  return out;
}

std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = Utf8Len(s, i, cp);
    if (n == 0) {
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace strandel::base
