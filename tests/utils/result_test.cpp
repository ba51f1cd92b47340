#include "utils/result.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace utils {
namespace {

const ErrorCode kFirst{"same text"};
const ErrorCode kSecond{"same text"};

TEST(ErrorTest, CodesCompareByIdentityThroughWrapping) {
  const Error e(kFirst);
  EXPECT_EQ(e.message(), "same text");
  EXPECT_TRUE(e.Is(kFirst));
  EXPECT_FALSE(e.Is(kSecond));
  const Error wrapped = e.Wrap("outer");
  EXPECT_EQ(wrapped.message(), "outer: same text");
  EXPECT_TRUE(wrapped.Is(kFirst));
}

TEST(ErrorTest, FromErrnoReadsLikeAPathError) {
  const Error e = Error::FromErrno(ENOENT, "open", "/proc/nothing");
  EXPECT_EQ(e.message(), "open /proc/nothing: no such file or directory");
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_TRUE(e.Wrap("couldn't read").IsNotExist());
  EXPECT_EQ(Error::FromErrno(EACCES, "", "").message(), "permission denied");
  EXPECT_EQ(Error::FromErrno(EIO, "read").message(), "read: input/output error");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.status().ok());
  Result<int> bad(Error("broken"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "broken");
  EXPECT_EQ(bad.status().message(), "broken");
}

}  // namespace
}  // namespace utils
