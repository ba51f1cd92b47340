#pragma once

// The result of one gather: families in ascending name order, each with its samples in
// ascending order of their label values. Encoders are pure functions of a snapshot.
//
// A snapshot owns copies of all label values but borrows the descriptors, which must
// outlive it (collectors own their descriptors for their whole life). It is reusable:
// Clear keeps its memory, so a thread that gathers repeatedly into the same snapshot
// allocates nothing once it has grown to the size of a scrape.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "prom/desc.h"
#include "utils/result.h"

namespace prom {

// Append-only storage for label values whose views stay valid until Reset.
class Arena {
 public:
  std::string_view Copy(std::string_view s);
  // Room for n bytes, to be filled by the caller.
  char* Allocate(size_t n);
  void Reset();

 private:
  static constexpr size_t kBlockSize = size_t{64} * 1024;
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<size_t> sizes_;
  size_t current_ = 0;  // block being filled
  size_t used_ = 0;     // bytes used in that block
};

// 24 bytes: a large host gathers a hundred thousand of them per scrape.
struct Sample {
  const Desc* desc;
  double value;
  uint32_t labels;  // index of the first label value in Snapshot::label_values()
  ValueType type;
};
static_assert(sizeof(Sample) == 24);

struct Family {
  std::string_view name;
  std::string_view help;
  ValueType type;
  uint32_t begin;  // range in Snapshot::order()
  uint32_t end;
};

class Snapshot {
 public:
  void Clear();

  // Adds a sample (what a gather's channel does): copies the label values, repairs bytes
  // that are not UTF-8, and records an error for a sample that cannot be used.
  void Add(const Metric& m);

  // Checks and orders what was added. Returns every error found (a descriptor that is not
  // valid, a wrong number of label values, a family whose samples disagree on help text,
  // label names or type, two samples with the same name and label values), all in one
  // error; the snapshot must not be encoded then.
  utils::Status Finish();

  std::span<const Family> families() const { return families_; }
  const Sample& sample(uint32_t pos) const { return samples_[order_[pos]]; }
  // Label value i (in descriptor order) of a sample.
  std::string_view label(const Sample& s, size_t i) const { return label_values_[s.labels + i]; }
  size_t sample_count() const { return samples_.size(); }

 private:
  enum : uint8_t { kGood, kBadHelp, kBadLabels, kBadType };
  struct DescInfo {
    const Desc* desc;
    uint32_t first;   // first sample using it
    uint32_t family;  // family index, once known
    uint8_t bad;      // kGood or why its samples are refused
  };
  struct Slot {
    const Desc* desc;
    uint32_t index;
  };
  // A family order to reuse: its samples in collection order and the permutation that sorts
  // them, as ranges of group_orig_ and group_perm_.
  struct SortGroup {
    uint32_t n;
    const char* key;  // the first sample's first label value, to rule out most groups at once
    uint32_t orig;
    uint32_t perm;
  };

  void AddError(std::string text) { errors_.push_back(std::move(text)); }
  std::string Describe(const Sample& s) const;
  // The index in descs_ of a descriptor, added when first seen at sample `sample`.
  uint32_t DescSlot(const Desc* d, uint32_t sample);
  // Three-way comparison of two samples' label values, in label-name order.
  int CompareLabels(uint32_t a, uint32_t b) const;
  // Whether the samples a[i] and b[i] hold the very same stored label values, for every i.
  bool SameLabelValues(const uint32_t* a, const uint32_t* b, size_t n) const;
  // Orders one family's samples by their label values.
  template <typename Less>
  void Order(std::vector<uint32_t>::iterator begin, std::vector<uint32_t>::iterator end,
             const Less& less);
  static size_t Hash(const Desc* d) {
    return (reinterpret_cast<uintptr_t>(d) >> 4) * 0x9E3779B97F4A7C15ull >> 16;
  }

  Arena arena_;
  // The last value stored at each label position, shared by equal values that follow.
  std::array<std::string_view, kMaxLabels> recent_{};
  std::vector<Sample> samples_;
  std::vector<std::string_view> label_values_;
  std::vector<uint32_t> order_;
  std::vector<Family> families_;
  std::vector<std::string> errors_;
  // Scratch of Finish, kept for its memory so that a reused snapshot allocates nothing.
  std::vector<uint32_t> family_of_;
  std::vector<uint8_t> bad_;
  std::vector<DescInfo> descs_;
  std::vector<Slot> slots_;
  std::vector<uint32_t> by_name_;
  std::vector<uint32_t> family_first_;
  std::vector<const Desc*> family_ref_;
  std::vector<uint32_t> start_;
  std::vector<uint32_t> fill_;
  std::vector<SortGroup> groups_;
  std::vector<uint32_t> group_orig_;
  std::vector<uint32_t> group_perm_;
  std::vector<uint32_t> scratch_;
};

// Whether text is valid UTF-8.
bool IsValidUTF8(std::string_view text);

}  // namespace prom
