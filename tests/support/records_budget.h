// The budget the tests give the records they read or build: the size the listing gives its
// directory's, so that a case at or past it shows what the program itself would do.
#pragma once

#include <cstddef>

inline constexpr std::size_t kRecordsBudget = std::size_t{64} << 20;
