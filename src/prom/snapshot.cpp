#include "prom/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "utils/format_float.h"

namespace prom {

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

char* Arena::Allocate(size_t n) {
  while (current_ < blocks_.size()) {
    if (used_ + n <= sizes_[current_]) {
      char* p = blocks_[current_].get() + used_;
      used_ += n;
      return p;
    }
    ++current_;
    used_ = 0;
  }
  const size_t size = std::max(n, kBlockSize);
  blocks_.push_back(std::make_unique<char[]>(size));
  sizes_.push_back(size);
  current_ = blocks_.size() - 1;
  used_ = n;
  return blocks_.back().get();
}

void Arena::Reset() {
  current_ = 0;
  used_ = 0;
}

bool IsValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((*p & 0xE0) == 0xC0) {
      n = 2, cp = *p & 0x1Fu;
    } else if ((*p & 0xF0) == 0xE0) {
      n = 3, cp = *p & 0x0Fu;
    } else if ((*p & 0xF8) == 0xF0) {
      n = 4, cp = *p & 0x07u;
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[k] & 0x3Fu);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

namespace {

// Valid UTF-8 with every invalid byte replaced by U+FFFD.
std::string RepairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  size_t i = 0;
  while (i < s.size()) {
    // Find the longest valid prefix starting at i, one code point at a time.
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n != 0 && i + n <= s.size() && IsValidUTF8(s.substr(i, n))) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool IsASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void Snapshot::Clear() {
  arena_.Reset();
  samples_.clear();
  label_values_.clear();
  order_.clear();
  families_.clear();
  errors_.clear();
}

void Snapshot::Add(const Metric& m) {
  const Desc& d = *m.desc;
  if (!d.status().ok()) {
    AddError(fmt::format("descriptor {:?} is invalid: {}", d.fq_name(), d.status().message()));
    return;
  }
  if (m.label_count != d.label_names().size()) {
    AddError(fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} in descriptor {:?}",
        d.label_names().size(), m.label_count, d.fq_name()));
    return;
  }
  const auto first = static_cast<uint32_t>(label_values_.size());
  for (uint32_t i = 0; i < m.label_count; ++i) {
    const std::string_view v = m.labels[i];
    if (IsASCII(v) || IsValidUTF8(v)) {
      label_values_.push_back(arena_.Copy(v));
    } else {
      label_values_.push_back(arena_.Copy(RepairUTF8(v)));
    }
  }
  samples_.push_back(Sample{&d, m.type, m.value, first});
}

std::string Snapshot::Describe(const Sample& s) const {
  std::string out = fmt::format("{:?} {{", s.desc->fq_name());
  const auto& names = s.desc->label_names();
  bool first = true;
  for (const uint8_t i : s.desc->sorted_order()) {
    if (!first) out.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}={:?}", names[i], label(s, i));
  }
  out.append("} ");
  utils::AppendFloat(out, s.value);
  return out;
}

utils::Status Snapshot::Finish() {
  // 1. Distinct descriptors in order of first appearance, then grouped by name.
  struct DescInfo {
    const Desc* desc;
    uint32_t first;  // first sample using it
    uint32_t family;
  };
  std::vector<DescInfo> descs;
  std::unordered_map<const Desc*, uint32_t> slot;
  family_of_.resize(samples_.size());
  const Desc* last = nullptr;
  uint32_t last_slot = 0;
  for (uint32_t i = 0; i < samples_.size(); ++i) {
    const Desc* d = samples_[i].desc;
    if (d != last) {
      auto [it, inserted] = slot.try_emplace(d, static_cast<uint32_t>(descs.size()));
      if (inserted) descs.push_back(DescInfo{d, i, 0});
      last = d;
      last_slot = it->second;
    }
    family_of_[i] = last_slot;  // descriptor slot for now
  }
  std::vector<uint32_t> by_name(descs.size());
  for (uint32_t i = 0; i < by_name.size(); ++i) by_name[i] = i;
  std::stable_sort(by_name.begin(), by_name.end(), [&](uint32_t a, uint32_t b) {
    return descs[a].desc->fq_name() < descs[b].desc->fq_name();
  });

  // 2. Families, with the earliest descriptor of each name as the reference. A descriptor
  // that disagrees with it marks its samples bad.
  std::vector<uint32_t> family_first;  // first sample of each family
  std::vector<const Desc*> family_ref;
  std::vector<uint8_t> desc_bad(descs.size(), 0);
  for (size_t k = 0; k < by_name.size();) {
    size_t e = k + 1;
    const std::string& name = descs[by_name[k]].desc->fq_name();
    while (e < by_name.size() && descs[by_name[e]].desc->fq_name() == name) ++e;
    uint32_t ref = by_name[k];
    for (size_t j = k; j < e; ++j) {
      if (descs[by_name[j]].first < descs[ref].first) ref = by_name[j];
    }
    const auto fam = static_cast<uint32_t>(family_first.size());
    family_first.push_back(descs[ref].first);
    family_ref.push_back(descs[ref].desc);
    for (size_t j = k; j < e; ++j) {
      DescInfo& info = descs[by_name[j]];
      info.family = fam;
      if (info.desc->help() != descs[ref].desc->help())
        desc_bad[by_name[j]] = 1;
      else if (!info.desc->SameLabelNames(*descs[ref].desc))
        desc_bad[by_name[j]] = 2;
    }
    k = e;
  }

  // 3. Counting sort of the samples by family.
  const size_t nfam = family_first.size();
  std::vector<uint32_t> start(nfam + 1, 0);
  bad_.assign(samples_.size(), 0);
  for (uint32_t i = 0; i < samples_.size(); ++i) {
    const uint32_t d = family_of_[i];
    family_of_[i] = descs[d].family;
    bad_[i] = desc_bad[d];
    ++start[family_of_[i] + 1];
  }
  for (size_t f = 0; f < nfam; ++f) start[f + 1] += start[f];
  order_.resize(samples_.size());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t i = 0; i < samples_.size(); ++i) order_[fill[family_of_[i]]++] = i;
  }

  // 4. Per family: type check, sort by label values, duplicates.
  families_.clear();
  families_.reserve(nfam);
  for (size_t f = 0; f < nfam; ++f) {
    const Desc* ref = family_ref[f];
    const ValueType type = samples_[family_first[f]].type;
    auto begin = order_.begin() + start[f];
    auto end = order_.begin() + start[f + 1];
    for (auto it = begin; it != end; ++it) {
      const Sample& s = samples_[*it];
      if (bad_[*it] == 1) {
        AddError(fmt::format("collected metric {} has help {:?} but should have {:?}", Describe(s),
                             s.desc->help(), ref->help()));
      } else if (bad_[*it] == 2) {
        AddError(
            fmt::format("collected metric {} has label dimensions inconsistent with "
                        "previously collected metrics in the same metric family",
                        Describe(s)));
      } else if (s.type != type) {
        bad_[*it] = 3;
        AddError(fmt::format("collected metric {} should be a {}", Describe(s), TypeName(type)));
      }
    }
    const auto less = [this](uint32_t a, uint32_t b) {
      const Sample& x = samples_[a];
      const Sample& y = samples_[b];
      const auto ox = x.desc->sorted_order();
      const auto oy = y.desc->sorted_order();
      const size_t n = std::min(ox.size(), oy.size());
      for (size_t i = 0; i < n; ++i) {
        const int c = label(x, ox[i]).compare(label(y, oy[i]));
        if (c != 0) return c < 0;
      }
      return ox.size() < oy.size();
    };
    if (!std::is_sorted(begin, end, less)) std::stable_sort(begin, end, less);
    for (auto it = begin; it + 1 < end; ++it) {
      if (!less(*it, *(it + 1)) && bad_[*it] == 0 && bad_[*(it + 1)] == 0) {
        AddError(fmt::format(
            "collected metric {} was collected before with the same name and label values",
            Describe(samples_[*(it + 1)])));
      }
    }
    families_.push_back(Family{ref->fq_name(), ref->help(), type, start[f], start[f + 1]});
  }

  if (errors_.empty()) return utils::Ok();
  std::string text = fmt::format("{} error(s) occurred:", errors_.size());
  for (const std::string& e : errors_) text.append("\n* ").append(e);
  return utils::Error(std::move(text));
}

}  // namespace prom
