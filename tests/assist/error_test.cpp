/*
 * Checks the error type, the Result that holds a value or an error, and the text drawn from caught
 * exceptions. The rules on As are tested at compile time, so breaking one stops the build instead
 * of failing a test.
 */
#include "assist/error.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "assist/io.h"

namespace assist {
namespace {

// As<T>() exists only for a named error: on a temporary the pointer would
// outlive the detail it points into.
template <class E>
concept CanAs = requires(E&& err) {
  std::forward<E>(err).template As<TextError>();
};
static_assert(CanAs<Error&>);
static_assert(CanAs<const Error&>);
static_assert(!CanAs<Error>);
static_assert(!CanAs<const Error&&>);

// Result::error() of a temporary result is a value, so As<T>() on it does not
// compile either.
static_assert(!CanAs<decltype(std::declval<Result<int>>().error())>);

// Equal text does not make two errors the same kind, but a copy keeps its kind. An empty error
// matches nothing, not even another empty one.
TEST(ErrorTest, KindsCompareByIdentityNotByText) {
  const Error copy = InvalidArgsError;
  EXPECT_TRUE(copy.Is(InvalidArgsError));
  EXPECT_FALSE(Error::New("InvalidArgsError").Is(InvalidArgsError));
  EXPECT_FALSE(Error().Is(Error()));
  EXPECT_EQ(Error().Text(), "<nil>");
}

// Asking for a detail type other than the one stored gives a null pointer.
TEST(ErrorTest, AsFindsTheDetailOfANamedError) {
  const Error err = MakeOsError("open", "/x", 2);
  ASSERT_NE(err.As<OsError>(), nullptr);
  EXPECT_EQ(err.As<OsError>()->code(), 2);
  EXPECT_EQ(err.As<TextError>(), nullptr);
}

TEST(ResultTest, HoldsAValueOrAFailure) {
  Result<std::string> good = std::string("v");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, "v");
  Result<std::string> bad = FileNotFoundError;
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(FileNotFoundError));
  EXPECT_TRUE(Result<int>(InvalidArgsError).error().Is(InvalidArgsError));
}

// Building a Result from an empty error ends the process, so this needs a death test, which runs
// the statement in a child process.
TEST(ResultDeathTest, AFailureWithoutAnErrorIsAProgrammingError) {
  EXPECT_DEATH({ Result<int> r = Error(); }, "Result was built from an empty error");
}

TEST(ExceptionTextTest, EveryKindOfThrownValue) {
  // Taking the argument by value turns a literal into a const char pointer, so that is the type
  // thrown for "a literal".
  auto textOf = [](auto thrown) {
    try {
      throw thrown;
    } catch (...) {
      return ExceptionText(std::current_exception());
    }
  };
  EXPECT_EQ(textOf(std::runtime_error("disk on fire")), "disk on fire");
  EXPECT_EQ(textOf(InvalidArgsError), "InvalidArgsError");
  EXPECT_EQ(textOf(std::string("a text")), "a text");
  EXPECT_EQ(textOf("a literal"), "a literal");
  EXPECT_EQ(textOf(42), "unknown exception");
  // A null exception pointer gets the same fallback text as an unknown type.
  EXPECT_EQ(ExceptionText(nullptr), "unknown exception");
}

}  // namespace
}  // namespace assist
