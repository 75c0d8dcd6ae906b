// Test helper: JSON values from text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "json/json.hpp"
#include "json/json_reader.hpp"

namespace qivra_core::test {

inline json::Value parse_json(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? std::move(*parsed) : json::Value();
}

}  // namespace qivra_core::test
