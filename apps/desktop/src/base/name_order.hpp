#pragma once
// The order in which the interface sorts asset names: Chinese collation with
// runs of digits compared as numbers ("图2" before "图10").
#include <string>
#include <string_view>

namespace lumenarch::base {

// Negative, zero or positive as a sorts before, with or after b. Text that
// is not valid UTF-8 is compared as ICU reads it (bad bytes as U+FFFD);
// when the collator cannot be made, plain byte order.
int compare_names(std::string_view a, std::string_view b);

// Bytes whose plain order is the order of compare_names: sorting many names
// by their keys is much cheaper than comparing them pair by pair.
std::string name_sort_key(std::string_view name);

}  // namespace lumenarch::base
