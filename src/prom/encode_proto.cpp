/*
 * Encodes a snapshot as protocol-buffer MetricFamily messages, either as length-delimited binary
 * or in the text format, multi-line or on one line. The binary encoder makes two passes per
 * family. First the size helpers compute the exact byte count and the output is grown once; then
 * the Put helpers write through a raw pointer with no bounds checks, so every size helper must
 * agree byte for byte with what its writer emits. Labels are emitted in the descriptor's
 * sorted-name order in every form.
 */
#include <cmath>
#include <cstring>

#include "prom/encode.h"
#include "utils/format_float.h"

// Wire layout (package io.prometheus.client):
//   LabelPair    { 1: name, 2: value }
//   Gauge, Counter, Untyped { 1: value (double) }
//   Metric       { 1: label (repeated), 2: gauge, 3: counter, 5: untyped }
//   MetricFamily { 1: name, 2: help, 3: type (COUNTER=0, GAUGE=1, SUMMARY=2, UNTYPED=3),
//                  4: metric (repeated) }

namespace prom {
namespace {

// Each byte carries seven payload bits: 127 takes 1 byte, while 128 and 300 take 2.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes the low seven bits first, with the high bit set on each byte but the last: 300 becomes
// 0xAC 0x02.
char* PutVarint(char* p, uint64_t v) {
  while (v >= 0x80) {
    *p++ = static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<char>(v);
  return p;
}

// The tag is one byte, so it holds only field numbers up to 15; returns the position just past the
// bytes.
char* PutBytes(char* p, uint8_t tag, std::string_view s) {
  *p++ = static_cast<char>(tag);
  p = PutVarint(p, s.size());
  // An empty label value may have no storage at all (a null data pointer), which memcpy must
  // not be given even for zero bytes.
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

// Matches PutBytes, counting one tag byte, the length varint and the bytes: "abc" takes 1 + 1 + 3
// = 5.
size_t BytesFieldSize(std::string_view s) { return 1 + VarintSize(s.size()) + s.size(); }

int ProtoType(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return 0;
    case ValueType::kGauge: return 1;
    case ValueType::kUntyped: return 3;
  }
  return 3;
}

// The Metric field holding the value submessage, with wire type 2: a counter gives 3 << 3 | 2 =
// 26.
uint8_t ValueFieldTag(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return (3 << 3) | 2;
    case ValueType::kGauge: return (2 << 3) | 2;
    case ValueType::kUntyped: return (5 << 3) | 2;
  }
  return (5 << 3) | 2;
}

size_t LabelPairSize(std::string_view name, std::string_view value) {
  return BytesFieldSize(name) + BytesFieldSize(value);
}

constexpr size_t kValueFieldSize = 1 + 1 + 9;  // tag, length 9, { tag, fixed64 }

// Covers the Metric message body only; callers add its tag and length prefix. Each label pair is
// itself a length-prefixed field 1.
size_t MetricSize(const Snapshot& s, const Sample& m) {
  size_t n = kValueFieldSize;
  const auto& names = m.desc->label_names();
  for (const uint8_t i : m.desc->sorted_order()) {
    const size_t lp = LabelPairSize(names[i], s.label(m, i));
    n += 1 + VarintSize(lp) + lp;
  }
  return n;
}

std::string_view ProtoTypeName(ValueType t) {
  switch (t) {
    case ValueType::kCounter: return "COUNTER";
    case ValueType::kGauge: return "GAUGE";
    case ValueType::kUntyped: return "UNTYPED";
  }
  return "UNTYPED";
}

// Quote, backslash and three named controls get short escapes. Other bytes below 0x20, and 0x7F,
// become three octal digits. Bytes from 0x80 up pass unchanged.
void AppendProtoString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (b < 0x20 || b == 0x7F) {
          // The three digits take two, three and three bits: 0x1B gives \033.
          const char oct[4] = {'\\', static_cast<char>('0' + (b >> 6)),
                               static_cast<char>('0' + ((b >> 3) & 7)),
                               static_cast<char>('0' + (b & 7))};
          out.append(oct, 4);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

// NaN and the infinities get the names nan, inf and -inf here; only finite values reach
// AppendFloat.
void AppendProtoDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("nan");
  } else if (std::isinf(v)) {
    out.append(v > 0 ? "inf" : "-inf");
  } else {
    utils::AppendFloat(out, v);
  }
}

// The text form; `multiline` chooses between the indented and the one-line layout.
void EncodeProtoTextForm(const Snapshot& s, std::string& out, bool multiline) {
  // Between two fields of one message: a line end, or a blank on one line.
  const auto sep = [&] { out.push_back(multiline ? '\n' : ' '); };
  const auto indent = [&](int depth) {
    if (multiline) out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  const char* colon = multiline ? ": " : ":";
  const char* open = multiline ? ": {" : ":{";
  for (const Family& f : s.families()) {
    out.append("name").append(colon);
    AppendProtoString(out, f.name);
    sep();
    out.append("help").append(colon);
    AppendProtoString(out, f.help);
    sep();
    out.append("type").append(colon).append(ProtoTypeName(f.type));
    // A family's samples occupy the snapshot positions from begin up to, but not including, end.
    for (uint32_t pos = f.begin; pos < f.end; ++pos) {
      sep();
      const Sample& m = s.sample(pos);
      out.append("metric").append(open);
      if (multiline) out.push_back('\n');
      const auto& names = m.desc->label_names();
      for (const uint8_t i : m.desc->sorted_order()) {
        indent(1);
        out.append("label").append(open);
        if (multiline) out.push_back('\n');
        indent(2);
        out.append("name").append(colon);
        AppendProtoString(out, names[i]);
        sep();
        indent(2);
        out.append("value").append(colon);
        AppendProtoString(out, s.label(m, i));
        if (multiline) out.push_back('\n');
        indent(1);
        out.push_back('}');
        sep();
      }
      indent(1);
      out.append(m.type == ValueType::kCounter ? "counter"
                 : m.type == ValueType::kGauge ? "gauge"
                                               : "untyped");
      out.append(open);
      if (multiline) out.push_back('\n');
      indent(2);
      out.append("value").append(colon);
      AppendProtoDouble(out, m.value);
      if (multiline) out.push_back('\n');
      indent(1);
      out.push_back('}');
      if (multiline) out.push_back('\n');
      out.push_back('}');
    }
    // Both layouts end each family with a line end, the one-line form included.
    out.push_back('\n');
  }
}

}  // namespace

void EncodeProtoDelimited(const Snapshot& s, std::string& out) {
  for (const Family& f : s.families()) {
    // Counts name, help and the type field, which is one tag byte plus the varint of its number.
    size_t body = BytesFieldSize(f.name) + BytesFieldSize(f.help) + 1 +
                  VarintSize(static_cast<uint64_t>(ProtoType(f.type)));
    for (uint32_t pos = f.begin; pos < f.end; ++pos) {
      const size_t m = MetricSize(s, s.sample(pos));
      body += 1 + VarintSize(m) + m;
    }
    const size_t old = out.size();
    // The buffer grows once to the exact size, so the writes below must fill exactly
    // VarintSize(body) + body bytes.
    out.resize(old + VarintSize(body) + body);
    char* p = out.data() + old;
    p = PutVarint(p, body);
    p = PutBytes(p, (1 << 3) | 2, f.name);
    p = PutBytes(p, (2 << 3) | 2, f.help);
    *p++ = static_cast<char>((3 << 3) | 0);
    p = PutVarint(p, static_cast<uint64_t>(ProtoType(f.type)));
    for (uint32_t pos = f.begin; pos < f.end; ++pos) {
      const Sample& m = s.sample(pos);
      *p++ = static_cast<char>((4 << 3) | 2);
      // Recomputed here, giving the same length the size pass added.
      p = PutVarint(p, MetricSize(s, m));
      const auto& names = m.desc->label_names();
      for (const uint8_t i : m.desc->sorted_order()) {
        const std::string_view value = s.label(m, i);
        *p++ = static_cast<char>((1 << 3) | 2);
        p = PutVarint(p, LabelPairSize(names[i], value));
        p = PutBytes(p, (1 << 3) | 2, names[i]);
        p = PutBytes(p, (2 << 3) | 2, value);
      }
      *p++ = static_cast<char>(ValueFieldTag(m.type));
      *p++ = 9;
      *p++ = static_cast<char>((1 << 3) | 1);
      // The double's bits go out as fixed64, least significant byte first whatever the host order:
      // 1.0 becomes 00 00 00 00 00 00 F0 3F.
      uint64_t bits;
      std::memcpy(&bits, &m.value, 8);
      for (int k = 0; k < 8; ++k) *p++ = static_cast<char>((bits >> (8 * k)) & 0xFF);
    }
  }
}

// The multi-line form indents nested fields two spaces per level.
void EncodeProtoText(const Snapshot& s, std::string& out) { EncodeProtoTextForm(s, out, true); }

void EncodeProtoCompact(const Snapshot& s, std::string& out) { EncodeProtoTextForm(s, out, false); }

}  // namespace prom
