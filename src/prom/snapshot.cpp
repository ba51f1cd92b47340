/*
 * Builds what the encoders read: label value copies in an arena, the collected samples and, after
 * Finish, families with their samples ordered. Add checks each metric against its descriptor and
 * stores label values as valid UTF-8, reusing the previous copy when a value repeats at the same
 * position. Finish merges descriptors of equal name into families, counting-sorts samples by
 * family, sorts each family by label values and records every inconsistency as an error. Clear
 * starts a round, Add calls follow, and Finish must run before families are read.
 */
#include "prom/snapshot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "utils/format_float.h"

namespace prom {

std::string_view Arena::Copy(std::string_view s) {
  if (s.empty()) return {};
  char* p = Allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// Blocks are filled in order and reused after Reset; a request that does not fit moves to the next
// block, leaving the tail unused. A new block has at least kBlockSize bytes, or n if that is
// larger.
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

// Blocks are kept, and later copies overwrite earlier ones, so views from before the reset must
// not be read again.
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
    // Rejects overlong forms by the minimum for each length (C0 80 decodes to 0, below 0x80),
    // values above 0x10FFFF and surrogates.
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
      // Each rejected byte becomes one replacement and the scan resumes at the next byte, so a
      // truncated E2 82 gives two replacements.
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

bool IsASCII(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

}  // namespace

void Snapshot::Clear() {
  arena_.Reset();
  // recent_ points into arena memory that Reset just released, so it must be emptied or a value
  // could match overwritten bytes.
  recent_.fill({});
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
  // A mismatched metric is skipped, so samples_ holds only metrics whose label count matches their
  // descriptor.
  if (m.label_count != d.label_names().size()) {
    AddError(fmt::format(
        "inconsistent label cardinality: expected {} label values but got {} in descriptor {:?}",
        d.label_names().size(), m.label_count, d.fq_name()));
    return;
  }
  const auto first = static_cast<uint32_t>(label_values_.size());
  for (uint32_t i = 0; i < m.label_count; ++i) {
    const std::string_view v = m.labels[i];
    // Collectors send the samples of one device or mount one after the other: a value equal to
    // the last one at this position shares its copy, which also lets the sort below compare
    // such values by address.
    if (v == recent_[i]) {
      label_values_.push_back(recent_[i]);
      continue;
    }
    // The arena holds only valid UTF-8; the word-wise ASCII scan settles the common case before
    // the full check.
    const std::string_view copy =
        IsASCII(v) || IsValidUTF8(v) ? arena_.Copy(v) : arena_.Copy(RepairUTF8(v));
    recent_[i] = copy;
    label_values_.push_back(copy);
  }
  samples_.push_back(Sample{&d, m.value, first, m.type});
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

// Returns d's index in descs_, adding it with sample as its first appearance. The table is rebuilt
// at double size (at least 64) before an insert would make it more than half full, so probing
// always ends at an empty slot.
uint32_t Snapshot::DescSlot(const Desc* d, uint32_t sample) {
  // Open addressing over a power-of-two table kept at most half full.
  if ((descs_.size() + 1) * 2 > slots_.size()) {
    slots_.assign(std::max<size_t>(64, slots_.size() * 2), Slot{nullptr, 0});
    for (uint32_t i = 0; i < descs_.size(); ++i) {
      size_t h = Hash(descs_[i].desc) & (slots_.size() - 1);
      while (slots_[h].desc != nullptr) h = (h + 1) & (slots_.size() - 1);
      slots_[h] = Slot{descs_[i].desc, i};
    }
  }
  size_t h = Hash(d) & (slots_.size() - 1);
  while (slots_[h].desc != nullptr) {
    if (slots_[h].desc == d) return slots_[h].index;
    h = (h + 1) & (slots_.size() - 1);
  }
  const auto index = static_cast<uint32_t>(descs_.size());
  slots_[h] = Slot{d, index};
  descs_.push_back(DescInfo{d, sample, 0, 0});
  return index;
}

int Snapshot::CompareLabels(uint32_t a, uint32_t b) const {
  const Sample& x = samples_[a];
  const Sample& y = samples_[b];
  const auto ox = x.desc->sorted_order();
  const auto oy = y.desc->sorted_order();
  const size_t n = std::min(ox.size(), oy.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string_view a = label(x, ox[i]);
    const std::string_view b = label(y, oy[i]);
    // Values that share one copy from Add compare equal by address; separate copies may still be
    // equal, so content is compared next.
    if (a.data() == b.data() && a.size() == b.size()) continue;  // one shared copy
    const int c = a.compare(b);
    if (c != 0) return c;
  }
  return ox.size() < oy.size() ? -1 : ox.size() > oy.size() ? 1 : 0;
}

// Needs identical copies, not just equal text: separately copied equal values count as different,
// which only means a fresh sort.
bool Snapshot::SameLabelValues(const uint32_t* a, const uint32_t* b, size_t n) const {
  for (size_t i = 0; i < n; ++i) {
    const Sample& x = samples_[a[i]];
    const Sample& y = samples_[b[i]];
    const auto ox = x.desc->sorted_order();
    const auto oy = y.desc->sorted_order();
    if (ox.size() != oy.size()) return false;
    for (size_t k = 0; k < ox.size(); ++k) {
      const std::string_view lx = label(x, ox[k]);
      const std::string_view ly = label(y, oy[k]);
      if (lx.data() != ly.data() || lx.size() != ly.size()) return false;
    }
  }
  return true;
}

template <typename Less>
void Snapshot::Order(std::vector<uint32_t>::iterator begin, std::vector<uint32_t>::iterator end,
                     const Less& less) {
  const auto n = static_cast<uint32_t>(end - begin);
  if (n < 2) return;
  const Sample& first = samples_[*begin];
  // The first sample's first sorted label value's address is a cheap filter before
  // SameLabelValues; unlabelled families use null.
  const char* key = first.desc->sorted_order().empty()
                        ? nullptr
                        : label(first, first.desc->sorted_order()[0]).data();
  // A collector sends the samples of one device or mount together, and equal values share one
  // copy: a family whose samples carry, one for one, the same values as an earlier family's
  // takes that family's order without sorting again.
  for (const SortGroup& g : groups_) {
    // A match replays the stored permutation: scratch_ keeps the unsorted indices, and position j
    // takes the one the cached sort put there.
    if (g.n != n || g.key != key || !SameLabelValues(&*begin, &group_orig_[g.orig], n)) continue;
    scratch_.assign(begin, end);
    for (uint32_t j = 0; j < n; ++j) begin[j] = scratch_[group_perm_[g.perm + j]];
    return;
  }
  const SortGroup g{n, key, static_cast<uint32_t>(group_orig_.size()),
                    static_cast<uint32_t>(group_perm_.size())};
  // Every new group stores its unsorted indices and a permutation, even when already sorted, so
  // later families can match it.
  group_orig_.insert(group_orig_.end(), begin, end);
  for (uint32_t j = 0; j < n; ++j) group_perm_.push_back(j);
  groups_.push_back(g);
  if (std::is_sorted(begin, end, less)) return;
  const uint32_t* orig = &group_orig_[g.orig];
  std::sort(group_perm_.begin() + g.perm, group_perm_.end(),
            [&](uint32_t p, uint32_t q) { return less(orig[p], orig[q]); });
  for (uint32_t j = 0; j < n; ++j) begin[j] = orig[group_perm_[g.perm + j]];
}

utils::Status Snapshot::Finish() {
  // 1. Distinct descriptors in order of first appearance.
  for (Slot& slot : slots_) slot = Slot{nullptr, 0};
  descs_.clear();
  family_of_.resize(samples_.size());
  const Desc* last = nullptr;
  uint32_t last_slot = 0;
  for (uint32_t i = 0; i < samples_.size(); ++i) {
    const Desc* d = samples_[i].desc;
    if (d != last) {
      last = d;
      last_slot = DescSlot(d, i);
    }
    family_of_[i] = last_slot;  // descriptor slot for now
  }
  by_name_.resize(descs_.size());
  for (uint32_t i = 0; i < by_name_.size(); ++i) by_name_[i] = i;
  // Ties on name go to first appearance, so each run of equal names starts with the earliest
  // descriptor, the reference in step 2.
  std::sort(by_name_.begin(), by_name_.end(), [this](uint32_t a, uint32_t b) {
    const int c = descs_[a].desc->fq_name().compare(descs_[b].desc->fq_name());
    return c < 0 || (c == 0 && descs_[a].first < descs_[b].first);
  });

  // 2. Families by name, the earliest descriptor of each name as the reference. A descriptor
  // that disagrees with it marks its samples bad.
  family_first_.clear();
  family_ref_.clear();
  for (size_t k = 0; k < by_name_.size();) {
    const DescInfo& ref = descs_[by_name_[k]];  // earliest of its name, by the sort
    const auto fam = static_cast<uint32_t>(family_first_.size());
    family_first_.push_back(ref.first);
    family_ref_.push_back(ref.desc);
    size_t e = k;
    for (; e < by_name_.size() && descs_[by_name_[e]].desc->fq_name() == ref.desc->fq_name(); ++e) {
      DescInfo& info = descs_[by_name_[e]];
      info.family = fam;
      // Help is checked first, so a descriptor differing in both help and labels reports only the
      // help.
      info.bad = info.desc->help() != ref.desc->help()   ? kBadHelp
                 : !info.desc->SameLabelNames(*ref.desc) ? kBadLabels
                                                         : kGood;
    }
    k = e;
  }

  // 3. Counting sort of the samples by family.
  const size_t nfam = family_first_.size();
  // start_[f+1] first counts family f's samples; the prefix sum turns counts into offsets, so
  // counts 2 and 3 give 0, 2, 5.
  start_.assign(nfam + 1, 0);
  bad_.resize(samples_.size());
  for (uint32_t i = 0; i < samples_.size(); ++i) {
    const DescInfo& info = descs_[family_of_[i]];
    family_of_[i] = info.family;
    bad_[i] = info.bad;
    ++start_[info.family + 1];
  }
  for (size_t f = 0; f < nfam; ++f) start_[f + 1] += start_[f];
  order_.resize(samples_.size());
  fill_.assign(start_.begin(), start_.end() - 1);
  // Visiting samples in collection order keeps each family in that order, which less uses to break
  // ties.
  for (uint32_t i = 0; i < samples_.size(); ++i) order_[fill_[family_of_[i]]++] = i;

  // 4. Per family: type check, sort by label values (ties in collection order), duplicates.
  families_.clear();
  families_.reserve(nfam);
  const auto less = [this](uint32_t a, uint32_t b) {
    const int c = CompareLabels(a, b);
    return c < 0 || (c == 0 && a < b);
  };
  groups_.clear();
  group_orig_.clear();
  group_perm_.clear();
  for (size_t f = 0; f < nfam; ++f) {
    const Desc* ref = family_ref_[f];
    // The family's type is that of its earliest sample; others are marked kBadType so the
    // duplicate check skips them.
    const ValueType type = samples_[family_first_[f]].type;
    const auto begin = order_.begin() + start_[f];
    const auto end = order_.begin() + start_[f + 1];
    for (auto it = begin; it != end; ++it) {
      const Sample& s = samples_[*it];
      if (bad_[*it] == kBadHelp) {
        AddError(fmt::format("collected metric {} has help {:?} but should have {:?}", Describe(s),
                             s.desc->help(), ref->help()));
      } else if (bad_[*it] == kBadLabels) {
        AddError(
            fmt::format("collected metric {} has label dimensions inconsistent with "
                        "previously collected metrics in the same metric family",
                        Describe(s)));
      } else if (s.type != type) {
        bad_[*it] = kBadType;
        AddError(fmt::format("collected metric {} should be a {}", Describe(s), TypeName(type)));
      }
    }
    Order(begin, end, less);
    // Sorting puts equal label values next to each other; each good sample equal to the good one
    // before it is reported once.
    for (auto it = begin; it + 1 < end; ++it) {
      if (bad_[*it] == kGood && bad_[*(it + 1)] == kGood && CompareLabels(*it, *(it + 1)) == 0) {
        AddError(fmt::format(
            "collected metric {} was collected before with the same name and label values",
            Describe(samples_[*(it + 1)])));
      }
    }
    families_.push_back(Family{ref->fq_name(), ref->help(), type, start_[f], start_[f + 1]});
  }

  // All errors are joined into one status: two give a header of 2 error(s) occurred: followed by
  // one starred line each.
  if (errors_.empty()) return utils::Ok();
  std::string text = fmt::format("{} error(s) occurred:", errors_.size());
  for (const std::string& e : errors_) text.append("\n* ").append(e);
  return utils::Error(std::move(text));
}

}  // namespace prom
