/*
 * Tests the Error value type. An empty Error means success. Errorf, Wrapf and Wrap build messages
 * and link causes, same() compares the identity of one error, and Is searches identity down the
 * cause chain. Sentinel gives fixed named identities, PathError, SyscallError and FromErrorCode
 * carry operating-system codes, and Result<T> holds an error through Fail and Failf. Chains tens
 * of thousands of links deep must be walked and freed without exhausting the stack.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "core/result.h"

namespace velko::core {
namespace {

// Two sentinels with identical text: the tests show that identity, not text, decides Is.
const Sentinel ErrFirst("the same text");
const Sentinel ErrSecond("the same text");

TEST(Error, EmptyMeansSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(ok.cause());
  EXPECT_FALSE(ok.code());
  // An empty target matches only an empty error. An empty error matches no sentinel, and a
  // sentinel does not match an empty target.
  EXPECT_TRUE(Is(ok, Error()));
  EXPECT_FALSE(Is(ok, ErrFirst));
  EXPECT_FALSE(Is(ErrFirst, Error()));
}

TEST(Error, WrapKeepsMessageCauseAndIdentity) {
  Error base = Errorf("disk {} is full", "sda");
  // base is both the cause and a format argument: formatting an Error inserts its message, as the
  // expected text shows.
  Error wrapped = Wrapf(base, "could not remove {}: {}", "/x", base);
  EXPECT_EQ(wrapped.message(), "could not remove /x: disk sda is full");
  EXPECT_TRUE(wrapped.cause().same(base));
  EXPECT_TRUE(Is(wrapped, base));
  EXPECT_FALSE(Is(base, wrapped)) << "identity is searched down the chain, not up";

  // Wrap prefixes its word and a colon to the cause's message.
  Error prefixed = Wrap(wrapped, "install");
  EXPECT_EQ(prefixed.message(), "install: could not remove /x: disk sda is full");
  EXPECT_EQ(fmt::format("{}", prefixed), prefixed.message());
  EXPECT_TRUE(Is(prefixed, base));

  // A copy keeps the identity of the original.
  Error copy = prefixed;
  EXPECT_TRUE(copy.same(prefixed));
  EXPECT_FALSE(Errorf("disk sda is full").same(base)) << "a new error with equal text is a new identity";
}

TEST(Error, SentinelsWithEqualTextAreDifferent) {
  Error err = Wrap(ErrFirst, "signin");
  EXPECT_TRUE(Is(err, ErrFirst));
  EXPECT_FALSE(Is(err, ErrSecond));
  EXPECT_FALSE(Is(ErrSecond, ErrFirst));
  EXPECT_EQ(ErrFirst.message(), ErrSecond.message());
}

TEST(Error, DeepChainsDoNotExhaustTheStack) {
  // On a thread of its own, whose stack is no larger than the main one.
  std::thread t([] {
    Error err = PathError("open", "/nope", ENOENT);
    // The format string has no placeholder for the cause, so Wrapf keeps the cause only as a link:
    // the top message is just "level 9999".
    for (int i = 0; i < 10000; ++i) err = Wrapf(err, "level {}", i);
    EXPECT_EQ(err.message(), "level 9999");
    EXPECT_TRUE(IsNotExist(err));
    // IsNotExist and CodeOf walk all 10000 links down to the PathError at the bottom, while code()
    // looks only at the top error.
    EXPECT_EQ(CodeOf(err), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(err.code()) << "code() is the error's own, not its cause's";
    EXPECT_FALSE(Is(err, ErrFirst));
    Error top = Wrapf(Wrapf(ErrFirst, "inner"), "outer");
    for (int i = 0; i < 10000; ++i) top = Wrapf(top, "more");
    EXPECT_TRUE(Is(top, ErrFirst));
  });
  t.join();

  // A far deeper chain only has to be released without a crash; releasing
  // it link inside link would need tens of megabytes of stack.
  Error deep("root");
  // Each new Error links the previous chain as its cause. Assigning an empty Error below drops the
  // last reference to all 200000 links at once.
  for (int i = 0; i < 200000; ++i) deep = Error("x", deep);
  deep = Error();
}

TEST(Error, OperatingSystemErrors) {
  Error err = PathError("open", "/missing/file", ENOENT);
  // The message is the operation, the path, then the system's text for the code.
  EXPECT_EQ(err.message(), "open /missing/file: no such file or directory");
  EXPECT_EQ(err.code(), std::errc::no_such_file_or_directory);
  EXPECT_TRUE(IsNotExist(err));
  EXPECT_TRUE(IsNotExist(Wrap(Wrap(err, "config"), "load")));

  EXPECT_FALSE(IsNotExist(PathError("open", "/x", EACCES)));
  EXPECT_EQ(PathError("open", "/x", EACCES).message(), "open /x: permission denied");
  EXPECT_FALSE(IsNotExist(Errorf("no such file or directory"))) << "the text alone is not the condition";
  EXPECT_EQ(SyscallError("getwd", ENOENT).message(), "getwd: no such file or directory");
  // An error_code built from the errc satisfies IsNotExist, just as the raw ENOENT number does.
  EXPECT_TRUE(IsNotExist(FromErrorCode("stat", "/y", std::make_error_code(std::errc::no_such_file_or_directory))));
}

TEST(Error, ResultCarriesTheError) {
  // Failf and Fail both convert into any Result<T>, leaving it with no value and holding the
  // error.
  Result<int> r = Failf("plan: {} rows", 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "plan: 3 rows");
  Result<int> s = Fail(ErrFirst);
  EXPECT_TRUE(Is(s.error(), ErrFirst));
}

}  // namespace
}  // namespace velko::core
