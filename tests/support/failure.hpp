#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vantrel::testing {

// What a failure looks like: its message and its causes, in order. Tests compare a whole
// failure so that a changed message or a lost cause shows in the diff.
struct Failure {
    std::string message;
    std::vector<std::string> causes;

    bool operator==(const Failure&) const = default;
};

inline void PrintTo(const Failure& failure, std::ostream* out) {
    *out << ::testing::PrintToString(failure.message) << " causes " << ::testing::PrintToString(failure.causes);
}

// The failure `result` holds; nothing when it holds a value.
template <class T>
std::optional<Failure> failure_of(const Result<T>& result) {
    if (result) {
        return std::nullopt;
    }
    return Failure{result.error().message(), result.error().causes()};
}

} // namespace vantrel::testing
