#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

using namespace tlx::core;

namespace {
struct EngineRefusal : ErrorDetail {
  int status;
  explicit EngineRefusal(int s) : status(s) {}
};
}  // namespace

TEST(Error, WrapKeepsCauseRecognisable) {
  Error inner = Error::with_detail("engine said no", EngineRefusal(409));
  Error outer = wrap(wrap(inner, "start container"), "docker");
  EXPECT_EQ(outer.text(), "docker: start container: engine said no");
  ASSERT_NE(as<EngineRefusal>(outer), nullptr);
  EXPECT_EQ(as<EngineRefusal>(outer)->status, 409);
  EXPECT_FALSE(is(outer, ErrorKind::permission));

  Error perm = wrap(errno_error("open /x", EACCES), "load");
  EXPECT_TRUE(is(perm, ErrorKind::permission));
  EXPECT_EQ(sys_errno(perm), EACCES);
  EXPECT_EQ(perm.text(), "load: open /x: Permission denied");
  EXPECT_TRUE(is(errno_error("stat", ENOENT), ErrorKind::not_found));
}

TEST(Error, WrapAsPutsCauseInsideText) {
  Error e = wrap_as(Error("boom", ErrorKind::timeout), "stream (500): boom");
  EXPECT_EQ(e.text(), "stream (500): boom");
  EXPECT_TRUE(is(e, ErrorKind::timeout));
}
