#include "utils/uri.h"

#include <gtest/gtest.h>

namespace utils {
namespace {

TEST(ValidateURITest, Table) {
  const struct {
    std::string uri;
    std::string error;  // empty: valid
  } cases[] = {
      {"http://localhost:8080/status", ""},
      {"https://example.com", ""},
      {"HTTP://example.com/x?y=1", ""},
      {"http://user:pw@host/", ""},
      {"http://[::1]:80/", ""},
      {"ftp://host/x", "unsupported scheme: ftp"},
      {"/server-status", "unsupported scheme: "},
      {"mailto:x@y", "unsupported scheme: mailto"},
      {"localhost:8080", "unsupported scheme: localhost"},
      {"relative/path", "invalid URI format: parse \"relative/path\": invalid URI for request"},
      {"", "invalid URI format: parse \"\": empty url"},
      {":8080", "invalid URI format: parse \":8080\": missing protocol scheme"},
      {"http://host:port/",
       "invalid URI format: parse \"http://host:port/\": invalid port "
       "\":port\" after host"},
      {"http://host/%zz",
       "invalid URI format: parse \"http://host/%zz\": invalid URL escape "
       "\"%zz\""},
      {"http://[::1/", "invalid URI format: parse \"http://[::1/\": missing ']' in host"},
      {"http://a b/",
       "invalid URI format: parse \"http://a b/\": invalid character \" \" in "
       "host name"},
      {"http://host/\x01",
       "invalid URI format: parse \"http://host/\\x01\": net/url: invalid "
       "control character in URL"},
  };
  for (const auto& c : cases) {
    const Status st = ValidateURI(c.uri);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.uri << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error) << c.uri;
    }
  }
}

TEST(ValidateURITest, NeverShowsAPassword) {
  EXPECT_EQ(RedactURI("http://alice:s3cret@host:1/x"), "http://alice:xxxxx@host:1/x");
  EXPECT_EQ(RedactURI("http://alice@host/x"), "http://alice@host/x");
  EXPECT_EQ(RedactURI("http://host/a:b@c"), "http://host/a:b@c");
  EXPECT_EQ(RedactURI("no scheme"), "no scheme");
  const Status st = ValidateURI("http://alice:s3cret@host:bad/x");
  EXPECT_EQ(st.message(),
            "invalid URI format: parse \"http://alice:xxxxx@host:bad/x\": invalid port \":bad\" "
            "after host");
  EXPECT_EQ(ValidateURI("http://alice:s3cret@host/\x7f").message().find("s3cret"),
            std::string::npos);
}

}  // namespace
}  // namespace utils
