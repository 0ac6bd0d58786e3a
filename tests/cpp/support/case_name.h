#pragma once
// Table cases of value-parameterised suites: a case derives from NamedCase, so that its
// instance is named after it (CaseName) and GoogleTest prints the name instead of a dump.
#include <gtest/gtest.h>

#include <concepts>
#include <ostream>
#include <string>

namespace sorvel::test {

struct NamedCase {
    std::string name;
    // A template, so that it matches the derived case exactly (as GoogleTest's own fallback
    // printer does) and wins by its constraint.
    template <class Case>
    requires std::derived_from<Case, NamedCase>
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

struct CaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& param) const {
        return param.param.name;
    }
};

} // namespace sorvel::test
