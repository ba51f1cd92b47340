#pragma once

// Exposition encoders: pure functions of a gathered snapshot that append to a buffer.

#include <string>

#include "prom/snapshot.h"

namespace prom {

enum class Format { kText, kProtoDelimited, kProtoText, kProtoCompact };

// The text format 0.0.4: "# HELP", "# TYPE", then one line per sample with its labels in
// ascending name order.
void EncodeText(const Snapshot& s, std::string& out);

// Protocol-buffer MetricFamily messages, each preceded by its length as a varint.
void EncodeProtoDelimited(const Snapshot& s, std::string& out);

// The protocol-buffer text format of each family, multi-line, each followed by a line end.
void EncodeProtoText(const Snapshot& s, std::string& out);

// The same on one line per family.
void EncodeProtoCompact(const Snapshot& s, std::string& out);

void Encode(Format f, const Snapshot& s, std::string& out);

}  // namespace prom
