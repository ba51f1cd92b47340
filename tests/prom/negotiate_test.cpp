// Choosing the format from Accept and the compression from Accept-Encoding.

#include "prom/negotiate.h"

#include <gtest/gtest.h>

#include <string_view>

namespace prom {
namespace {

#define PB "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily"

TEST(NegotiateTest, FormatFromAccept) {
  struct Case {
    std::string_view accept;
    Format want;
  };
  const Case cases[] = {
      {"", Format::kText},
      // Protobuf with each encoding, with spaces around the parameters too.
      {PB ";encoding=delimited", Format::kProtoDelimited},
      {PB ";encoding=text", Format::kProtoText},
      {PB ";encoding=compact-text", Format::kProtoCompact},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       Format::kProtoDelimited},
      // A wrong proto, a wrong or missing encoding: not protobuf.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.Metric;encoding=delimited",
       Format::kText},
      {PB ";encoding=json", Format::kText},
      {PB, Format::kText},
      {"application/vnd.google.protobuf;encoding=delimited", Format::kText},
      // Ranked by q, highest first.
      {"text/plain;q=0.5," PB ";encoding=delimited;q=0.7", Format::kProtoDelimited},
      {PB ";encoding=delimited;q=0.3,text/plain;q=0.5", Format::kText},
      {PB ";encoding=delimited;q=0.5," PB ";encoding=compact-text;q=0.9", Format::kProtoCompact},
      {PB ";encoding=delimited;q=0," PB ";encoding=text;q=0.001", Format::kProtoText},
      // A q that is not a number counts as 0.
      {PB ";encoding=delimited;q=0.5x,text/plain;version=0.0.4;q=0.1", Format::kText},
      // Ties keep header order.
      {PB ";encoding=text," PB ";encoding=delimited", Format::kProtoText},
      {PB ";encoding=delimited," PB ";encoding=text", Format::kProtoDelimited},
      {PB ";encoding=delimited;q=0.5,text/plain;q=0.5", Format::kProtoDelimited},
      // text/plain decides with version 0.0.4 or none; another version does not.
      {"text/plain;version=0.0.4;q=0.9," PB ";encoding=delimited;q=0.8", Format::kText},
      {"text/plain; version=0.0.4," PB ";encoding=delimited;q=0.8", Format::kText},
      {"text/plain," PB ";encoding=delimited;q=0.5", Format::kText},
      {"text/plain;version=1.0.0," PB ";encoding=delimited;q=0.5", Format::kProtoDelimited},
      {"text/plain;version=1.0.0", Format::kText},
      // Wildcards and media types we do not offer do not decide.
      {"*/*", Format::kText},
      {"*/*," PB ";encoding=delimited;q=0.5", Format::kProtoDelimited},
      {"*," PB ";encoding=text;q=0.1", Format::kProtoText},
      {"application/openmetrics-text;version=1.0.0;q=0.9," PB ";encoding=delimited;q=0.2",
       Format::kProtoDelimited},
      // What Prometheus servers send.
      {PB ";encoding=delimited;q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kProtoDelimited},
      {"application/openmetrics-text;version=1.0.0;escaping=allow-utf-8;q=0.6,"
       "application/openmetrics-text;version=0.0.1;q=0.5,"
       "text/plain;version=1.0.0;escaping=allow-utf-8;q=0.4,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       Format::kText},
      // Garbage is skipped, entry by entry.
      {"garbage", Format::kText},
      {";;;,,,===", Format::kText},
      {"a/b/c;q=1," PB ";encoding=compact-text;q=0.1", Format::kProtoCompact},
      {"nonsense;q=0.9," PB ";encoding=delimited;q=0.1", Format::kProtoDelimited},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << "Accept: " << c.accept;
  }
}

TEST(NegotiateTest, ContentTypes) {
  EXPECT_EQ(ContentType(Format::kText),
            "text/plain; version=0.0.4; charset=utf-8; escaping=underscores");
  EXPECT_EQ(ContentType(Format::kProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=delimited; escaping=underscores");
  EXPECT_EQ(ContentType(Format::kProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=text; escaping=underscores");
  EXPECT_EQ(ContentType(Format::kProtoCompact),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
            "encoding=compact-text; escaping=underscores");
}

TEST(NegotiateTest, EncodingFromAcceptEncoding) {
  struct Case {
    std::string_view header;
    Encoding want;
  };
  const Case cases[] = {
      {"", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"zstd", Encoding::kZstd},
      {"br", Encoding::kIdentity},
      {"identity", Encoding::kIdentity},
      // Equal q: the order of the offers (identity, gzip, zstd) decides, not the header's.
      {"gzip, zstd", Encoding::kGzip},
      {"zstd, gzip", Encoding::kGzip},
      {"zstd;q=1.0, gzip;q=1", Encoding::kGzip},
      {"gzip, deflate, br, zstd", Encoding::kGzip},
      // A strictly higher q wins.
      {"gzip;q=0.5, zstd", Encoding::kZstd},
      {"gzip;q=0.5, zstd;q=0.8", Encoding::kZstd},
      {"gzip;q=0.8, zstd;q=0.5", Encoding::kGzip},
      {"gzip;q=0.999, zstd;q=1", Encoding::kZstd},
      {"gzip ; q=0.5 ,zstd ;q=0.6", Encoding::kZstd},
      // q=0 refuses.
      {"gzip;q=0", Encoding::kIdentity},
      {"gzip;q=0.000, zstd;q=0", Encoding::kIdentity},
      {"zstd;q=0, gzip;q=0.1", Encoding::kGzip},
      // "*" matches identity first, which then holds unless something beats its q.
      {"*", Encoding::kIdentity},
      {"*;q=0.5, zstd", Encoding::kZstd},
      {"gzip, *;q=0", Encoding::kGzip},
      {"identity;q=0", Encoding::kIdentity},
      {"identity;q=0, *;q=0", Encoding::kIdentity},
      {"identity;q=0, zstd;q=0.5", Encoding::kZstd},
      // Parsing stops at the first malformed entry; what came before it counts.
      {"gzip;level=9", Encoding::kIdentity},
      {"gzip;q=x", Encoding::kIdentity},
      {"gzip;q=2", Encoding::kIdentity},
      {"gzip;q=", Encoding::kIdentity},
      {"gzip;q=x, zstd", Encoding::kIdentity},
      {"gzip;level=9, zstd", Encoding::kIdentity},
      {", gzip", Encoding::kIdentity},
      {"zstd, gzip;q=abc", Encoding::kZstd},
      {"zstd;q=0.5, gzip;foo, gzip", Encoding::kZstd},
      {"gzip zstd", Encoding::kGzip},
      {"\"gzip\"", Encoding::kIdentity},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NegotiateEncoding(c.header), c.want) << "Accept-Encoding: " << c.header;
  }
  EXPECT_EQ(EncodingName(Encoding::kIdentity), "identity");
  EXPECT_EQ(EncodingName(Encoding::kGzip), "gzip");
  EXPECT_EQ(EncodingName(Encoding::kZstd), "zstd");
}

}  // namespace
}  // namespace prom
