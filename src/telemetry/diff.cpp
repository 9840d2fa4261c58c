#include "telemetry/diff.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "base/text.h"
#include "telemetry/ingest.h"

namespace strandel::telemetry {

namespace {

using Word = uint64_t;
constexpr size_t kWordBits = 64;

// Lengths of longest common subsequences of suffix pairs, the quantity the
// walk compares, without the (|a|+1) x (|b|+1) table of integers.
//
// For the reversed inputs A (from a) and B (from b), P(r, c) = LCS(A[0..r),
// B[0..c)) equals LCS(a[n-r..], b[m-c..]). Row r of P is kept as one bit per
// column (the bit-parallel LCS recurrence: a zero bit marks a column where
// the row grows by one), so P(r, c) = c - popcount(bits below c). Only every
// K-th row is stored; the walk needs rows in falling order, so the K rows of
// one block are recomputed from their checkpoint when the walk enters it.
// With K near sqrt(n) memory is about 2 sqrt(n) rows of |b| bits and the
// rows are computed twice in all.
class SuffixLCS {
 public:
  SuffixLCS(const std::vector<std::string_view>& a, size_t aBegin, const std::vector<std::string_view>& b,
            size_t bBegin)
      : n_(a.size() - aBegin), m_(b.size() - bBegin), words_((m_ + kWordBits - 1) / kWordBits) {
    // Symbols: an id per distinct line of b; lines of a absent from b never match.
    std::unordered_map<std::string_view, uint32_t> ids;
    ids.reserve(m_);
    std::vector<uint32_t> bSym(m_);
    for (size_t c = 0; c < m_; ++c) {
      const std::string_view line = b[bBegin + (m_ - 1 - c)];
      bSym[c] = ids.try_emplace(line, static_cast<uint32_t>(ids.size())).first->second;
    }
    // Positions of every symbol in B, grouped by symbol (counting sort).
    posStart_.assign(ids.size() + 1, 0);
    for (uint32_t s : bSym) ++posStart_[s + 1];
    for (size_t s = 1; s < posStart_.size(); ++s) posStart_[s] += posStart_[s - 1];
    positions_.resize(m_);
    std::vector<uint32_t> fill(posStart_.begin(), posStart_.end() - 1);
    for (size_t c = 0; c < m_; ++c) positions_[fill[bSym[c]]++] = static_cast<uint32_t>(c);

    aSym_.resize(n_);
    for (size_t r = 0; r < n_; ++r) {
      auto it = ids.find(a[aBegin + (n_ - 1 - r)]);
      aSym_[r] = it == ids.end() ? kNoMatch : it->second;
    }

    block_ = 1;
    while (block_ * block_ < n_) ++block_;
    mask_.assign(words_, 0);
    checkpoints_.assign((n_ / block_ + 1) * words_, 0);
    std::vector<Word> cur(words_, ~Word{0});
    for (size_t r = 0; r <= n_; ++r) {
      if (r > 0) Step(cur.data(), cur.data(), r);
      if (r % block_ == 0) std::copy(cur.begin(), cur.end(), checkpoints_.begin() + (r / block_) * words_);
    }
    cached_.assign((block_ + 1) * words_, 0);
  }

  // Whether LCS(a[i+1..], b[j..]) < LCS(a[i..], b[j+1..]), indexes relative
  // to the trimmed inputs; i < n and j < m.
  bool AddFirst(size_t i, size_t j) {
    const size_t r = n_ - i;  // rows r-1 and r come from one block
    const Word* hi = Row(r);
    const Word* lo = hi - words_;
    return P(lo, m_ - j) < P(hi, m_ - j - 1);
  }

 private:
  static constexpr uint32_t kNoMatch = UINT32_MAX;

  // Row r from row r-1 (in may equal out).
  void Step(const Word* in, Word* out, size_t r) {
    const uint32_t sym = aSym_[r - 1];
    if (sym == kNoMatch) {
      if (in != out) std::copy(in, in + words_, out);
      return;
    }
    const uint32_t* pos = positions_.data() + posStart_[sym];
    const uint32_t* end = positions_.data() + posStart_[sym + 1];
    for (const uint32_t* p = pos; p != end; ++p) mask_[*p / kWordBits] |= Word{1} << (*p % kWordBits);
    Word carry = 0;
    for (size_t w = 0; w < words_; ++w) {
      const Word v = in[w];
      const Word u = v & mask_[w];
      const Word x = v + u;
      const Word c1 = x < v ? 1 : 0;
      const Word y = x + carry;
      const Word c2 = y < x ? 1 : 0;
      carry = c1 | c2;
      out[w] = y | (v & ~mask_[w]);
    }
    for (const uint32_t* p = pos; p != end; ++p) mask_[*p / kWordBits] = 0;
  }

  // Row r >= 1 from the block that also holds row r-1 right before it.
  const Word* Row(size_t r) {
    const size_t k = (r - 1) / block_;
    if (k != cachedBlock_) {
      const size_t first = k * block_;
      std::copy_n(checkpoints_.begin() + k * words_, words_, cached_.begin());
      const size_t last = std::min(first + block_, n_);
      for (size_t t = first + 1; t <= last; ++t) {
        Step(cached_.data() + (t - 1 - first) * words_, cached_.data() + (t - first) * words_, t);
      }
      cachedBlock_ = k;
    }
    return cached_.data() + (r - k * block_) * words_;
  }

  size_t P(const Word* v, size_t c) const {
    size_t ones = 0;
    const size_t full = c / kWordBits;
    for (size_t w = 0; w < full; ++w) ones += static_cast<size_t>(std::popcount(v[w]));
    const size_t rest = c % kWordBits;
    if (rest != 0) ones += static_cast<size_t>(std::popcount(v[full] & ((Word{1} << rest) - 1)));
    return c - ones;
  }

  size_t n_, m_, words_;
  size_t block_ = 1;
  std::vector<uint32_t> aSym_;
  std::vector<uint32_t> posStart_;
  std::vector<uint32_t> positions_;
  std::vector<Word> mask_;
  std::vector<Word> checkpoints_;
  std::vector<Word> cached_;
  size_t cachedBlock_ = SIZE_MAX;
};

template <class Emit>
void WalkDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b, Emit&& emit) {
  // A common prefix is always taken line by line as kept lines, so it needs no table.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size() && a[i] == b[j]) {
    emit(' ', a[i]);
    ++i;
    ++j;
  }
  if (i < a.size() && j < b.size()) {
    const size_t i0 = i, j0 = j;
    SuffixLCS lcs(a, i0, b, j0);
    while (i < a.size() && j < b.size()) {
      if (a[i] == b[j]) {
        emit(' ', a[i]);
        ++i;
        ++j;
      } else if (lcs.AddFirst(i - i0, j - j0)) {
        emit('+', b[j]);
        ++j;
      } else {
        emit('-', a[i]);
        ++i;
      }
    }
  }
  for (; i < a.size(); ++i) emit('-', a[i]);
  for (; j < b.size(); ++j) emit('+', b[j]);
}

}  // namespace

std::vector<DiffOp> diffOps(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  std::vector<DiffOp> ops;
  WalkDiff(a, b, [&](char kind, std::string_view text) { ops.push_back(DiffOp{kind, std::string(text)}); });
  return ops;
}

std::string unifiedDiff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                        std::string_view oldLabel, std::string_view newLabel) {
  std::string out;
  size_t size = 64 + oldLabel.size() + newLabel.size();
  for (auto l : a) size += l.size() + 2;
  for (auto l : b) size += l.size() + 2;
  out.reserve(size);  // an upper bound: every line of both sides once
  out.append("--- ").append(oldLabel).append("\n+++ ").append(newLabel).append("\n");
  out.append("@@ -1,").append(std::to_string(a.size())).append(" +1,").append(std::to_string(b.size()));
  out.append(" @@\n");
  WalkDiff(a, b, [&](char kind, std::string_view text) {
    out.push_back(kind);
    out.append(text);
    out.push_back('\n');
  });
  return out;
}

std::string marshalConfigForDiff(const json::Object* config) {
  json::Object copy;
  if (config != nullptr) {
    copy.reserve(config->size());
    for (const auto& member : *config) {
      if (member.key() == "uuid") continue;
      copy.emplace(member.key(), member.value());
    }
  }
  return json::WriteIndented(json::Sorted(std::move(copy)));
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  if (text.empty()) return {};
  return base::Lines(text);
}

std::optional<json::Value> GenerateConfigurationDiff(const json::Object* previous,
                                                     const json::Object* current) {
  const std::string oldText = marshalConfigForDiff(previous);
  const std::string newText = marshalConfigForDiff(current);
  if (oldText == newText) return std::nullopt;
  std::string diff =
      unifiedDiff(SplitLines(oldText), SplitLines(newText), "Current Config", "New State Config");
  return MakeItem("configuration_diff", "diff", 0, json::Value(std::string_view(diff)));
}

}  // namespace strandel::telemetry
