#pragma once
// What a scalar means under the YAML 1.2 core schema. Quoted and block
// scalars, and scalars tagged "!" or "!!str", are strings; a plain scalar is
// null (~, null, Null, NULL, empty), a boolean (true, True, TRUE, false,
// False, FALSE), an integer (decimal with an optional sign, 0o octal, 0x hex),
// a floating-point number (decimal forms, .inf, .nan) or else a string.
// Other tags do not change the meaning.
#include <cstdint>
#include <string>

#include "yaml/node.hpp"

namespace framlet::yaml {

struct Integer {
  bool negative = false;        // below zero ("-0" is zero)
  bool fits_u64 = false;        // the magnitude fits 64 bits
  std::uint64_t magnitude = 0;  // valid when fits_u64
  std::string decimal;          // the value in decimal ("-12"); as written beyond 128 bits
};

enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, String };

struct Resolved {
  ScalarType type = ScalarType::String;
  bool boolean = false;
  Integer integer;
  double number = 0;
};

// `node` must be a scalar.
Resolved resolve_scalar(const Node& node);


}  // namespace framlet::yaml
